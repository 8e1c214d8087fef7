// SHA-1 block transform on the x86-64 SHA instructions and the CPUID check that
// picks it.  Only this file is compiled for SHA and SSE4.1 (per function), so the
// rest of the build runs on any x86-64; other hosts get the portable transform.
#include "support/sha1.h"

#include <cstdlib>
#include <cstring>

#include "support/digest-impl.h"

// EK_DIGEST_PORTABLE set to anything but "" or "0" keeps the portable transform,
// so that a processor without the SHA instructions can be stood in for.
bool sha1_portable_forced() {
  const char* v = getenv("EK_DIGEST_PORTABLE");
  return v && *v && strcmp(v, "0") != 0;
}

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <immintrin.h>

#define SHA1_HW_TARGET __attribute__((target("sha,sse4.1")))

namespace {

// State carried between the twenty four-round groups of one block: the chaining
// words with A in the top lane, the ring of the last sixteen schedule words (four
// per register), the ABCD value before the latest group (the next group's E comes
// from its A) and the E register at the start of the block.
struct sha1_hw_state {
  __m128i abcd;
  __m128i prev;
  __m128i e_start;
  __m128i w[4];
};

// Group i runs rounds 4i .. 4i+3.  Its schedule words come from the block for the
// first four groups, otherwise from the previous four groups' words.
template <int I>
SHA1_HW_TARGET __attribute__((always_inline)) inline void sha1_hw_group(sha1_hw_state& s, const uint8_t* p,
                                                                        __m128i swap) {
  __m128i& w = s.w[I % 4];
  if constexpr (I < 4) {
    w = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * I)), swap);
  } else {
    w = _mm_sha1msg2_epu32(_mm_xor_si128(_mm_sha1msg1_epu32(w, s.w[(I + 1) % 4]), s.w[(I + 2) % 4]), s.w[(I + 3) % 4]);
  }
  __m128i e;
  if constexpr (I == 0)
    e = _mm_add_epi32(s.e_start, w);
  else
    e = _mm_sha1nexte_epu32(s.prev, w);
  s.prev = s.abcd;
  s.abcd = _mm_sha1rnds4_epu32(s.abcd, e, I / 5);
}

}  // namespace

SHA1_HW_TARGET void sha1_process_block_hw(const void* data, size_t length, sha1_context* ctx) {
  const uint8_t* p = static_cast<const uint8_t*>(data);
  const uint8_t* end = p + (length & ~size_t(63));
  digest_impl::add_count(ctx->total, length);
  // Reverses all sixteen bytes: each big-endian word is swapped and the first
  // word lands in the top lane, where the round instructions want it.
  const __m128i swap = _mm_set_epi64x(0x0001020304050607LL, 0x08090a0b0c0d0e0fLL);
  sha1_hw_state s;
  s.abcd = _mm_set_epi32(int(ctx->a), int(ctx->b), int(ctx->c), int(ctx->d));
  s.e_start = _mm_set_epi32(int(ctx->e), 0, 0, 0);
  for (; p < end; p += 64) {
    __m128i abcd_start = s.abcd;
    sha1_hw_group<0>(s, p, swap);
    sha1_hw_group<1>(s, p, swap);
    sha1_hw_group<2>(s, p, swap);
    sha1_hw_group<3>(s, p, swap);
    sha1_hw_group<4>(s, p, swap);
    sha1_hw_group<5>(s, p, swap);
    sha1_hw_group<6>(s, p, swap);
    sha1_hw_group<7>(s, p, swap);
    sha1_hw_group<8>(s, p, swap);
    sha1_hw_group<9>(s, p, swap);
    sha1_hw_group<10>(s, p, swap);
    sha1_hw_group<11>(s, p, swap);
    sha1_hw_group<12>(s, p, swap);
    sha1_hw_group<13>(s, p, swap);
    sha1_hw_group<14>(s, p, swap);
    sha1_hw_group<15>(s, p, swap);
    sha1_hw_group<16>(s, p, swap);
    sha1_hw_group<17>(s, p, swap);
    sha1_hw_group<18>(s, p, swap);
    sha1_hw_group<19>(s, p, swap);
    // The low lanes of e_start stay zero, as the next block's first group needs.
    s.e_start = _mm_sha1nexte_epu32(s.prev, s.e_start);
    s.abcd = _mm_add_epi32(s.abcd, abcd_start);
  }
  ctx->a = uint32_t(_mm_extract_epi32(s.abcd, 3));
  ctx->b = uint32_t(_mm_extract_epi32(s.abcd, 2));
  ctx->c = uint32_t(_mm_extract_epi32(s.abcd, 1));
  ctx->d = uint32_t(_mm_extract_epi32(s.abcd, 0));
  ctx->e = uint32_t(_mm_extract_epi32(s.e_start, 3));
}

namespace {

digest_feed_fn sha1_probe_processor() {
  if (sha1_portable_forced()) return sha1_update;
  uint32_t max_leaf = __get_cpuid_max(0, nullptr);
  if (max_leaf <= 6) return sha1_update;
  unsigned eax, ebx, ecx, edx;
  __cpuid_count(7, 0, eax, ebx, ecx, edx);
  uint32_t leaf7_ebx = ebx;
  if ((leaf7_ebx & (uint32_t(1) << 29)) == 0) return sha1_update;
  __cpuid(1, eax, ebx, ecx, edx);
  return sha1_choose_update(max_leaf, leaf7_ebx, ecx);
}

}  // namespace

// CPUID can trap to a hypervisor, so the processor is asked once per process.
digest_feed_fn sha1_select_update() {
  static const digest_feed_fn chosen = sha1_probe_processor();
  return chosen;
}

#else

// No SHA instructions on this host: the "hardware" transform is the portable one,
// and sha1_select_update never offers it.
void sha1_process_block_hw(const void* data, size_t length, sha1_context* ctx) {
  sha1_process_block(data, length, ctx);
}

digest_feed_fn sha1_select_update() { return sha1_update; }

#endif
