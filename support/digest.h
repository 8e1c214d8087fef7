// The feeding-function shape shared by the MD5 and SHA-1 digests: (bytes, length,
// context).  Checksum walks over an output file take one of these, so either
// digest's update function can be handed to the same walk.
#pragma once
#include <cstddef>

using digest_feed_fn = void (*)(const void* data, size_t length, void* context);
