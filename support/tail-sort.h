// Sorting byte strings by their tails: compared from the last byte backwards,
// a shorter string first when one is the tail of the other.  Tail merging of
// string tables sorts every name of a link this way; comparing the last eight
// bytes as one integer first leaves the byte walk to the rare ties.
#pragma once
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

// The last eight bytes of [bytes, bytes + length), the last one highest;
// missing bytes of a shorter string count as 0, so the order of two keys is
// the tail order of the strings wherever the keys differ.
inline uint64_t tail_sort_key(const uint8_t* bytes, uint32_t length) {
  uint64_t key = 0;
  uint32_t n = length < 8 ? length : 8;
  for (uint32_t i = 0; i < n; i++) key |= uint64_t{bytes[length - 1 - i]} << (56 - 8 * i);
  return key;
}

// The tail order over the whole strings: negative, 0 or positive.
inline int tail_compare(const uint8_t* a, uint32_t a_length, const uint8_t* b, uint32_t b_length) {
  uint32_t n = std::min(a_length, b_length);
  const uint8_t* pa = a + a_length;
  const uint8_t* pb = b + b_length;
  for (uint32_t i = 0; i < n; i++) {
    uint8_t ca = *--pa, cb = *--pb;
    if (ca != cb) return ca < cb ? -1 : 1;
  }
  return a_length < b_length ? -1 : a_length > b_length ? 1 : 0;
}

// Sorts items by (class_of(item), tail order of bytes_of(item) over
// length_of(item) bytes).  The items must be distinct under that order (as
// the entries of a string table are), so the result is the one order any
// comparison sort gives.
template <class T, class Bytes, class Length, class Class>
void tail_sort(std::span<T*> items, Bytes bytes_of, Length length_of, Class class_of) {
  struct keyed {
    uint64_t key;
    uint32_t group;
    uint32_t length;
    T* item;
  };
  std::vector<keyed> keys;
  keys.reserve(items.size());
  for (T* item : items) {
    uint32_t length = length_of(item);
    keys.push_back({tail_sort_key(bytes_of(item), length), class_of(item), length, item});
  }
  std::sort(keys.begin(), keys.end(), [&bytes_of](const keyed& x, const keyed& y) {
    if (x.group != y.group) return x.group < y.group;
    if (x.key != y.key) return x.key < y.key;
    // Equal keys: both strings end in the same eight bytes (or are shorter
    // and equal); the rest decides.
    if (x.length <= 8 || y.length <= 8) return x.length < y.length;
    return tail_compare(bytes_of(x.item), x.length - 8, bytes_of(y.item), y.length - 8) < 0;
  });
  for (size_t i = 0; i < keys.size(); i++) items[i] = keys[i].item;
}
