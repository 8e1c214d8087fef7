// MD5 and both SHA-1 transforms against the standard test values and against
// Python's hashlib on random inputs of many lengths, fed whole, from odd addresses,
// one byte at a time and in random chunks; the stream readers and the choice of
// the SHA-1 transform.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "support/md5.h"
#include "support/sha1.h"
#include "testutil.h"

namespace {

// Lowercase hex, high nibble first, two characters per byte, matching hashlib's hexdigest.
std::string hex(const void* p, size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  const uint8_t* b = static_cast<const uint8_t*>(p);
  for (size_t i = 0; i < n; ++i) {
    s += digits[b[i] >> 4];
    s += digits[b[i] & 15];
  }
  return s;
}

// One incremental digest, so that every test runs over MD5 and both SHA-1 paths.
struct digest_kind {
  // size is the digest length in bytes. It also selects which reference digests apply.
  const char* name;
  size_t size;
  // start and finish take void* so that MD5 and SHA-1 contexts fit one table.
  void (*start)(void* ctx);
  digest_feed_fn update;
  void (*finish)(void* ctx, void* out);
  // Marks the hardware transform, which is skipped on processors that cannot run it.
  bool needs_sha_instructions;
};

// One stack object large enough for either context, so the helpers below serve every kind.
union any_context {
  md5_context md5;
  sha1_context sha1;
};

// The lambdas adapt the typed start and finish functions to void*. update is passed as is because
// it already has the digest_feed_fn signature.
const digest_kind md5_kind = {"md5",
                              MD5_DIGEST_SIZE,
                              [](void* c) { md5_start(static_cast<md5_context*>(c)); },
                              md5_update,
                              [](void* c, void* o) { md5_finish(static_cast<md5_context*>(c), o); },
                              false};
const digest_kind sha1_kind = {"sha1",
                               SHA1_DIGEST_SIZE,
                               [](void* c) { sha1_start(static_cast<sha1_context*>(c)); },
                               sha1_update,
                               [](void* c, void* o) { sha1_finish(static_cast<sha1_context*>(c), o); },
                               false};
// Shares start and finish with the portable SHA-1 and differs only in update, so both transforms
// keep the same context.
const digest_kind sha1_hw_kind = {"sha1_hw",
                                  SHA1_DIGEST_SIZE,
                                  [](void* c) { sha1_start(static_cast<sha1_context*>(c)); },
                                  sha1_update_hw,
                                  [](void* c, void* o) { sha1_finish(static_cast<sha1_context*>(c), o); },
                                  true};

// True exactly when the runtime selection picks the hardware transform, which it does not when
// portable mode is forced.
bool have_sha_instructions() { return sha1_select_update() == sha1_update_hw; }
const char* no_sha_reason() {
  return sha1_portable_forced()
             ? "the SHA instructions are not used: EK_DIGEST_PORTABLE stands in for a processor without them"
             : "this processor lacks the SHA or SSE4.1 instructions";
}

// Feeds data in pieces whose sizes the generator picks; a size of 0 is a valid call too.
std::string digest_chunked(const digest_kind& k, const uint8_t* data, size_t n, std::mt19937& rng, size_t max_chunk) {
  any_context ctx;
  k.start(&ctx);
  size_t off = 0;
  while (off < n) {
    // rng() % (max_chunk + 1) gives sizes 0..max_chunk. min keeps the last piece inside the data.
    size_t piece = std::min(n - off, size_t(rng() % (max_chunk + 1)));
    k.update(data + off, piece, &ctx);
    off += piece;
  }
  // A final empty feed at the end pointer must leave the digest unchanged.
  k.update(data + n, 0, &ctx);
  // 20 bytes fits either digest, and only k.size bytes are turned into hex.
  uint8_t out[20];
  k.finish(&ctx, out);
  return hex(out, k.size);
}

std::string digest_whole(const digest_kind& k, const uint8_t* data, size_t n) {
  any_context ctx;
  k.start(&ctx);
  k.update(data, n, &ctx);
  uint8_t out[20];
  k.finish(&ctx, out);
  return hex(out, k.size);
}

// Feeds from an address that is not a multiple of 4, so the copying path is taken.
std::string digest_misaligned(const digest_kind& k, const uint8_t* data, size_t n, size_t shift) {
  // Eight spare bytes leave room to step the base forward by up to three bytes until it lands on
  // the wanted remainder.
  std::vector<uint8_t> copy(n + 8);
  uint8_t* base = copy.data();
  while (reinterpret_cast<uintptr_t>(base) % 4 != shift) ++base;
  // The guard skips memcpy when n is 0.
  if (n) memcpy(base, data, n);
  return digest_whole(k, base, n);
}

// The random corpus and hashlib's digests of each input, from one Python run.
struct corpus {
  std::vector<uint8_t> bytes;
  std::vector<size_t> offsets, lengths;
  std::vector<std::string> md5, sha1;
};

// Built once, on first use. Every length from 0 to 300 is included, then lengths around block and
// buffer sizes up to about 3 MB. The fixed seed makes the bytes the same on every run. If a file
// cannot be opened, the corpus is returned without digests, so the tests' size assertions fail.
const corpus& reference() {
  static corpus c = [] {
    corpus r;
    std::vector<size_t> lens;
    for (size_t n = 0; n <= 300; ++n) lens.push_back(n);
    for (size_t n :
         {511, 512, 513, 1000, 4095, 4096, 4097, 8191, 8192, 8193, 65535, 65536, 65537, (1 << 20) + 13, 3000001})
      lens.push_back(n);
    std::mt19937 rng(20261215);
    for (size_t n : lens) {
      r.offsets.push_back(r.bytes.size());
      r.lengths.push_back(n);
      for (size_t i = 0; i < n; ++i) r.bytes.push_back(uint8_t(rng()));
    }
    std::string dir = ektest::scratch_dir("digest");
    std::string data = dir + "/data.bin", lengths = dir + "/lengths.txt";
    FILE* f = fopen(data.c_str(), "wb");
    if (!f) return r;
    fwrite(r.bytes.data(), 1, r.bytes.size(), f);
    fclose(f);
    f = fopen(lengths.c_str(), "w");
    if (!f) return r;
    for (size_t n : lens) fprintf(f, "%zu\n", n);
    fclose(f);
    // The script is wrapped in single quotes for the shell, which is why its own strings use
    // double quotes.
    const char* script =
        "import hashlib, sys\n"
        "d = open(sys.argv[1], \"rb\").read()\n"
        "o = 0\n"
        "for n in map(int, open(sys.argv[2]).read().split()):\n"
        "    b = d[o:o + n]\n"
        "    o += n\n"
        "    print(hashlib.md5(b).hexdigest(), hashlib.sha1(b).hexdigest())\n";
    ektest::command_result res =
        ektest::run(std::string(EK_PYTHON) + " -c '" + script + "' " + data + " " + lengths, false);
    std::istringstream in(res.output);
    std::string m, s;
    // One "md5 sha1" pair per line, in the same order as lens, so index i of both lists matches
    // offsets[i].
    while (in >> m >> s) {
      r.md5.push_back(m);
      r.sha1.push_back(s);
    }
    remove(data.c_str());
    remove(lengths.c_str());
    rmdir(dir.c_str());
    return r;
  }();
  return c;
}

// Runs every test once per digest_kind and skips the hardware kind where it cannot run.
class DigestTest : public ::testing::TestWithParam<const digest_kind*> {
 protected:
  void SetUp() override {
    if (GetParam()->needs_sha_instructions && !have_sha_instructions()) GTEST_SKIP() << no_sha_reason();
  }
  // Both SHA-1 kinds are 20 bytes long, so size alone picks the MD5 or SHA-1 reference list.
  const std::vector<std::string>& expected(const corpus& c) const {
    return GetParam()->size == MD5_DIGEST_SIZE ? c.md5 : c.sha1;
  }
};

TEST_P(DigestTest, StandardVectors) {
  struct vec {
    const char* input;
    const char* md5;
    const char* sha1;
  };
  const vec table[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a", nullptr},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", nullptr, "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
  };
  const digest_kind& k = *GetParam();
  for (const vec& v : table) {
    const char* want = k.size == MD5_DIGEST_SIZE ? v.md5 : v.sha1;
    // Rows give a value for only one algorithm when the input is a standard vector for that one
    // alone.
    if (!want) continue;
    const uint8_t* p = reinterpret_cast<const uint8_t*>(v.input);
    size_t n = strlen(v.input);
    EXPECT_EQ(digest_whole(k, p, n), want) << v.input;
    for (size_t shift = 1; shift < 4; ++shift)
      EXPECT_EQ(digest_misaligned(k, p, n, shift), want) << v.input << " shift " << shift;
    // A default-seeded generator with max_chunk 1 feeds pieces of 0 or 1 byte.
    std::mt19937 rng;
    EXPECT_EQ(digest_chunked(k, p, n, rng, 1), want) << v.input << " byte by byte";
  }
  // A million 'a', fed in blocks of 1000 as in the standards' third test.
  std::string a(1000, 'a');
  any_context ctx;
  k.start(&ctx);
  for (int i = 0; i < 1000; ++i) {
    k.update(a.data(), a.size(), &ctx);
    k.update(nullptr, 0, &ctx);  // an empty feed may pass no buffer at all
  }
  uint8_t out[20];
  k.finish(&ctx, out);
  EXPECT_EQ(hex(out, k.size), k.size == MD5_DIGEST_SIZE ? "7707d6ae4e027c70eea2a935c2296f21"
                                                        : "34aa973cd4c4daa4f61eeb2bdbad27316534016f");
}

TEST_P(DigestTest, MatchesHashlibWholeMisalignedAndChunked) {
  const corpus& c = reference();
  const std::vector<std::string>& want = expected(c);
  ASSERT_EQ(want.size(), c.lengths.size()) << "python's hashlib gave no reference digests";
  const digest_kind& k = *GetParam();
  // A fixed seed keeps the piece sizes reproducible, so a failure can be replayed.
  std::mt19937 rng(7);
  for (size_t i = 0; i < c.lengths.size(); ++i) {
    const uint8_t* p = c.bytes.data() + c.offsets[i];
    size_t n = c.lengths[i];
    EXPECT_EQ(digest_whole(k, p, n), want[i]) << "length " << n;
    EXPECT_EQ(digest_misaligned(k, p, n, 1 + i % 3), want[i]) << "misaligned, length " << n;
    // Small pieces exercise the waiting buffer; pieces up to a few blocks mix it
    // with direct processing at every alignment.
    EXPECT_EQ(digest_chunked(k, p, n, rng, 7), want[i]) << "pieces of 0..7, length " << n;
    EXPECT_EQ(digest_chunked(k, p, n, rng, 200), want[i]) << "pieces of 0..200, length " << n;
    if (n <= 300) {
      EXPECT_EQ(digest_chunked(k, p, n, rng, 1), want[i]) << "bytewise, length " << n;
    }
    if (n > 4096) {
      EXPECT_EQ(digest_chunked(k, p, n, rng, 70000), want[i]) << "large pieces, length " << n;
    }
  }
}

// Names each instance after its kind, such as Digests/DigestTest.StandardVectors/sha1_hw.
INSTANTIATE_TEST_SUITE_P(Digests, DigestTest, ::testing::Values(&md5_kind, &sha1_kind, &sha1_hw_kind),
                         [](const ::testing::TestParamInfo<const digest_kind*>& info) {
                           return std::string(info.param->name);
                         });

TEST(DigestOneShot, BufferAndReadAgreeWithIncremental) {
  const corpus& c = reference();
  ASSERT_EQ(c.md5.size(), c.lengths.size());
  // The first 301 rows have index equal to length, so stepping by 37 samples lengths 0, 37, …,
  // 296. The one-shot functions return their out pointer.
  for (size_t i = 0; i < c.lengths.size(); i += 37) {
    const uint8_t* p = c.bytes.data() + c.offsets[i];
    uint8_t out[20];
    EXPECT_EQ(md5_buffer(p, c.lengths[i], out), out);
    EXPECT_EQ(hex(out, 16), c.md5[i]);
    EXPECT_EQ(sha1_buffer(p, c.lengths[i], out), out);
    EXPECT_EQ(hex(out, 20), c.sha1[i]);
  }
  // Without padding, read shows the chaining words as they stand.
  md5_context m;
  md5_start(&m);
  uint8_t out[20];
  EXPECT_EQ(md5_read(&m, out), out);
  EXPECT_EQ(hex(out, 16), "0123456789abcdeffedcba9876543210");
  sha1_context s;
  sha1_start(&s);
  EXPECT_EQ(sha1_read(&s, out), out);
  EXPECT_EQ(hex(out, 20), "67452301efcdab8998badcfe10325476c3d2e1f0");
}

TEST(DigestOneShot, ByteCountCarriesIntoHighHalf) {
  uint8_t block[128] = {};
  md5_context m;
  md5_start(&m);
  // The byte count is two words. 0xffffffc0 + 128 = 0x1_00000040, so the low word becomes 0x40 and
  // the high word 1. For SHA-1, 0xfffffff0 + 64 carries to 0x30 and raises the high word from 7 to
  // 8.
  m.total[0] = 0xffffffc0u;
  md5_process_block(block, 128, &m);
  EXPECT_EQ(m.total[0], 0x40u);
  EXPECT_EQ(m.total[1], 1u);
  for (void (*process)(const void*, size_t, sha1_context*) : {sha1_process_block, sha1_process_block_hw}) {
    // The hardware block transform is checked only where the processor runs it.
    if (process == sha1_process_block_hw && !have_sha_instructions()) continue;
    sha1_context s;
    sha1_start(&s);
    s.total[0] = 0xfffffff0u;
    s.total[1] = 7;
    process(block, 64, &s);
    EXPECT_EQ(s.total[0], 0x30u);
    EXPECT_EQ(s.total[1], 8u);
  }
}

// Streams of lengths around the 4096-byte chunk digest like the same buffer.
TEST(DigestStream, MatchesBuffer) {
  std::mt19937 rng(99);
  for (size_t n : {0, 1, 63, 64, 4095, 4096, 4097, 8192, 8193, 20000}) {
    std::vector<uint8_t> data(n);
    for (uint8_t& b : data) b = uint8_t(rng());
    FILE* f = tmpfile();
    ASSERT_NE(f, nullptr);
    // Zero-length input skips fwrite, so the stream is empty at its first read.
    if (n) {
      ASSERT_EQ(fwrite(data.data(), 1, n, f), n);
    }
    uint8_t want[20], got[20];
    rewind(f);
    EXPECT_EQ(md5_stream(f, got), 0);
    EXPECT_EQ(hex(got, 16), hex(md5_buffer(data.data(), n, want), 16)) << "md5, length " << n;
    rewind(f);
    EXPECT_EQ(sha1_stream(f, got), 0);
    EXPECT_EQ(hex(got, 20), hex(sha1_buffer(data.data(), n, want), 20)) << "sha1, length " << n;
    fclose(f);
  }
}

TEST(DigestStream, ReadErrorGivesOneAndNoDigest) {
  // Reading a directory fails with EISDIR and sets the stream's error indicator.
  for (int which = 0; which < 2; ++which) {
    FILE* f = fopen(".", "r");
    ASSERT_NE(f, nullptr);
    uint8_t out[20];
    // 0xaa fills all 20 bytes, so any write, including by the 16-byte MD5, shows up as a change.
    memset(out, 0xaa, sizeof out);
    int r = which == 0 ? md5_stream(f, out) : sha1_stream(f, out);
    fclose(f);
    EXPECT_EQ(r, 1);
    EXPECT_EQ(hex(out, 20), std::string(40, 'a'));
  }
}

// Both transforms on the same random inputs, fed in the same random pieces: the
// chaining words after every piece and the final digests agree.
TEST(DigestSelect, HardwareAndPortableAgreeOnTheSameInputs) {
  if (!have_sha_instructions()) GTEST_SKIP() << no_sha_reason();
  std::mt19937 rng(35);
  std::vector<uint8_t> data(70000);
  for (uint8_t& b : data) b = uint8_t(rng());
  // The lengths 55, 56, 119 and 120 sit on either side of the point where SHA-1 padding and its
  // 8-byte length need an extra block.
  for (size_t n : {0, 1, 55, 56, 63, 64, 65, 119, 120, 128, 1000, 4096, 4097, 65537, 70000}) {
    sha1_context portable, hardware;
    sha1_start(&portable);
    sha1_start(&hardware);
    size_t off = 0;
    while (off < n) {
      // Pieces of 0..299 bytes. Reading after each one compares the chaining words, so a mismatch
      // is reported at the first piece that diverges.
      size_t piece = std::min(n - off, size_t(rng() % 300));
      sha1_update(data.data() + off, piece, &portable);
      sha1_update_hw(data.data() + off, piece, &hardware);
      off += piece;
      uint8_t a[20], b[20];
      ASSERT_EQ(hex(sha1_read(&portable, a), 20), hex(sha1_read(&hardware, b), 20)) << "length " << n << " at " << off;
    }
    uint8_t a[20], b[20];
    EXPECT_EQ(hex(sha1_finish(&portable, a), 20), hex(sha1_finish(&hardware, b), 20)) << "length " << n;
  }
  // Whole blocks straight into the block transforms, from an odd address too.
  for (size_t shift : {0, 1, 3}) {
    sha1_context portable, hardware;
    sha1_start(&portable);
    sha1_start(&hardware);
    sha1_process_block(data.data() + shift, 64 * 40, &portable);
    sha1_process_block_hw(data.data() + shift, 64 * 40, &hardware);
    uint8_t a[20], b[20];
    EXPECT_EQ(hex(sha1_read(&portable, a), 20), hex(sha1_read(&hardware, b), 20)) << "shift " << shift;
    EXPECT_EQ(portable.total[0], hardware.total[0]);
  }
}

TEST(DigestSelect, HardwareOnlyWithShaAndSse41) {
  // Bit 29 is the SHA flag of leaf-7 EBX, and bit 19 is the SSE4.1 flag of leaf-1 ECX.
  constexpr uint32_t sha = 1u << 29, sse41 = 1u << 19;
  struct pick {
    uint32_t max_leaf, leaf7_ebx, leaf1_ecx;
    bool hw;
  };
  // Hardware is chosen only when the maximum leaf is at least 7 and both bits are set. Leaf 6
  // rejects even with both bits, and clearing just one bit (~sha, ~sse41) is enough to reject.
  const pick table[] = {
      {7, sha, sse41, true}, {0x20, ~0u, ~0u, true}, {6, sha, sse41, false}, {0, sha, sse41, false},
      {7, 0, sse41, false},  {7, ~sha, ~0u, false},  {7, sha, 0, false},     {7, sha, ~sse41, false},
  };
  for (const pick& p : table)
    EXPECT_EQ(sha1_choose_update(p.max_leaf, p.leaf7_ebx, p.leaf1_ecx), p.hw ? sha1_update_hw : sha1_update)
        << p.max_leaf << " " << p.leaf7_ebx << " " << p.leaf1_ecx;
  // Whatever this machine reports, the selection must be one of the two transforms.
  digest_feed_fn chosen = sha1_select_update();
  EXPECT_TRUE(chosen == sha1_update || chosen == sha1_update_hw);
#if defined(__x86_64__) && defined(__GNUC__)
  // On x86-64 with GCC, the compiler's own probe cross-checks the choice: without SSE4.1 the
  // portable transform must be chosen.
  __builtin_cpu_init();
  bool sse41_here = __builtin_cpu_supports("sse4.1");
  if (!sse41_here) {
    EXPECT_EQ(chosen, sha1_update);
  }
#endif
}

}  // namespace
