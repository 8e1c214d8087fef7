// SHA-1 message digest (FIPS 180-1), computed incrementally over a context, with a
// portable block transform and one using the x86-64 SHA instructions, chosen at run
// time by sha1_select_update.  Used for "sha1" build ids and by the CTF deduplicator.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "support/digest.h"

constexpr size_t SHA1_DIGEST_SIZE = 20;

struct sha1_context {
  uint32_t a, b, c, d, e;  // chaining words
  uint32_t total[2];       // bytes fed so far: low half, high half
  uint32_t buflen;         // bytes waiting in buffer
  alignas(uint32_t) uint8_t buffer[128];
};

void sha1_start(sha1_context* ctx);
// Feed any number of bytes at any alignment; ctx is a sha1_context.  Both give the
// same digest; the _hw one needs a processor with SHA and SSE4.1.
void sha1_update(const void* data, size_t length, void* ctx);
void sha1_update_hw(const void* data, size_t length, void* ctx);
// Compress length / 64 whole blocks and add length to the count.
void sha1_process_block(const void* data, size_t length, sha1_context* ctx);
void sha1_process_block_hw(const void* data, size_t length, sha1_context* ctx);
// sha1_update_hw when this processor has the SHA and SSE4.1 instructions and
// EK_DIGEST_PORTABLE does not ask for the portable one, else sha1_update.
digest_feed_fn sha1_select_update();
// Whether EK_DIGEST_PORTABLE asks for the portable transform.
bool sha1_portable_forced();
// The decision behind sha1_select_update, from the CPUID values it reads: the
// highest standard leaf, EBX of leaf 7 sub-leaf 0 and ECX of leaf 1.
digest_feed_fn sha1_choose_update(uint32_t max_leaf, uint32_t leaf7_ebx, uint32_t leaf1_ecx);
// Pads, writes the 20-byte digest to out and returns out.
void* sha1_finish(sha1_context* ctx, void* out);
// Writes the current chaining words as a digest, without padding; returns out.
void* sha1_read(const sha1_context* ctx, void* out);
void* sha1_buffer(const void* data, size_t length, void* out);
// Digest of the rest of the stream: 0, or 1 on a read error (out is left alone then).
int sha1_stream(FILE* stream, void* out);
