// MD5 message digest (RFC 1321), computed incrementally over a context.  The front
// end uses it for the "md5" build-id style, handing md5_update to the checksum walk
// over the output file.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "support/digest.h"

constexpr size_t MD5_DIGEST_SIZE = 16;

struct md5_context {
  uint32_t a, b, c, d;  // chaining words
  uint32_t total[2];    // bytes fed so far: low half, high half
  uint32_t buflen;      // bytes waiting in buffer
  alignas(uint32_t) uint8_t buffer[128];
};

void md5_start(md5_context* ctx);
// Feeds any number of bytes at any alignment; ctx is an md5_context.
void md5_update(const void* data, size_t length, void* ctx);
// Compresses length / 64 whole blocks and adds length to the count.
void md5_process_block(const void* data, size_t length, md5_context* ctx);
// Pads, writes the 16-byte digest to out and returns out.
void* md5_finish(md5_context* ctx, void* out);
// Writes the current chaining words as a digest, without padding; returns out.
void* md5_read(const md5_context* ctx, void* out);
void* md5_buffer(const void* data, size_t length, void* out);
// Digest of the rest of the stream: 0, or 1 on a read error (out is left alone then).
int md5_stream(FILE* stream, void* out);
