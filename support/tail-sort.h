// Sorting byte strings by their tails: compared from the last byte backwards,
// a shorter string first when one is the tail of the other.  Tail merging of
// string tables sorts every name of a link this way; comparing the last eight
// bytes as one integer first leaves the byte walk to the rare ties.
#pragma once
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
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

// Below this many items a comparison sort; from it on a radix sort by the keys.
constexpr size_t tail_sort_radix_threshold = 256;

// One item of a tail sort with what the order compares: the item's last
// eight bytes (tail_sort_key), its class and its length.
template <class T>
struct tail_sort_keyed {
  uint64_t key;
  uint32_t group;
  uint32_t length;
  T* item;
};

// From this many items a tail sort first splits them by their two highest
// differing bytes.
constexpr size_t tail_sort_split_threshold = size_t{1} << 17;

// Byte d of an item's (group, key): 0 to 7 the key's from its lowest, 8 to 11 the group's.
template <class keyed>
uint32_t tail_sort_digit(const keyed& k, uint32_t d) {
  return static_cast<uint32_t>(d < 8 ? k.key >> (8 * d) : k.group >> (8 * (d - 8))) & 0xff;
}

// Sorts the n items at `keys` (all equal in the bytes of (group, key) from
// `digits` up) by a stable radix sort over the bytes below, a byte at a time
// from the lowest, then each run of equal (group, key) by `before`; `other`
// is room for n items, `counts` a buffer kept between calls.  A byte that
// every item shares costs no pass, and the group's bytes not even a count
// when every group is 0.  Few items are sorted by comparisons alone.
template <class keyed, class Before>
void tail_sort_radix(keyed* keys, keyed* other, size_t n, uint32_t digits, std::vector<uint32_t>& counts,
                     const Before& before) {
  if (n < tail_sort_radix_threshold) {
    std::sort(keys, keys + n, before);
    return;
  }
  counts.assign(size_t{digits} * 256, 0);
  uint32_t key_digits = digits < 8 ? digits : 8;
  for (size_t i = 0; i < n; i++) {
    const keyed& k = keys[i];
    for (uint32_t d = 0; d < key_digits; d++) counts[d * 256 + ((k.key >> (8 * d)) & 0xff)]++;
    for (uint32_t d = 8; d < digits; d++) counts[d * 256 + tail_sort_digit(k, d)]++;
  }
  keyed* from = keys;
  keyed* to = other;
  for (uint32_t d = 0; d < digits; d++) {
    uint32_t* c = &counts[d * 256];
    if (c[tail_sort_digit(from[0], d)] == n) continue;
    uint32_t at = 0;
    for (uint32_t b = 0; b < 256; b++) {
      uint32_t count = c[b];
      c[b] = at;
      at += count;
    }
    for (size_t i = 0; i < n; i++) to[c[tail_sort_digit(from[i], d)]++] = from[i];
    std::swap(from, to);
  }
  if (from != keys) std::copy(from, from + n, keys);
  for (size_t i = 0; i < n;) {
    size_t j = i + 1;
    while (j < n && keys[j].key == keys[i].key && keys[j].group == keys[i].group) j++;
    if (j - i > 1) std::sort(keys + i, keys + j, before);
    i = j;
  }
}

// Sorts items by (class_of(item), tail order of bytes_of(item) over
// length_of(item) bytes) and returns them with their keys, so that a caller
// comparing neighbours decides most pairs from the keys without touching the
// items.  The items must be distinct under that order (as the entries of a
// string table are), so the result is the one order any comparison sort gives.
template <class T, class Bytes, class Length, class Class>
std::vector<tail_sort_keyed<T>> tail_sort_keys(std::span<T*> items, Bytes bytes_of, Length length_of,
                                               Class class_of) {
  using keyed = tail_sort_keyed<T>;
  std::vector<keyed> keys;
  keys.reserve(items.size());
  uint32_t groups_or = 0;
  // The bytes lie wherever the items keep them: each tail is fetched some
  // items before its key is made.
  constexpr size_t fetch_ahead = 16;
  for (size_t i = 0; i < items.size(); i++) {
    if (i + fetch_ahead < items.size()) {
      T* ahead = items[i + fetch_ahead];
      uint32_t length = length_of(ahead);
      __builtin_prefetch(bytes_of(ahead) + (length ? length - 1 : 0));
    }
    T* item = items[i];
    uint32_t length = length_of(item);
    uint32_t group = class_of(item);
    groups_or |= group;
    keys.push_back({tail_sort_key(bytes_of(item), length), group, length, item});
  }
  auto before = [&bytes_of](const keyed& x, const keyed& y) {
    if (x.group != y.group) return x.group < y.group;
    if (x.key != y.key) return x.key < y.key;
    // Equal keys: both strings end in the same eight bytes (or are shorter
    // and equal); the rest decides.
    if (x.length <= 8 || y.length <= 8) return x.length < y.length;
    return tail_compare(bytes_of(x.item), x.length - 8, bytes_of(y.item), y.length - 8) < 0;
  };
  if (keys.size() < tail_sort_radix_threshold) {
    std::sort(keys.begin(), keys.end(), before);
    return keys;
  }
  uint32_t digits = groups_or ? 12 : 8;
  auto other = std::make_unique_for_overwrite<keyed[]>(keys.size());
  std::vector<uint32_t> counts;
  if (keys.size() < tail_sort_split_threshold) {
    tail_sort_radix(keys.data(), other.get(), keys.size(), digits, counts, before);
    return keys;
  }
  // Many items: a pass from the lowest byte up would scatter all of them
  // into 256 places each time, far apart in memory.  They are split first by
  // the highest two bytes that differ, into runs that each fit in cache and
  // are sorted there by the bytes below.
  auto pair = [](const keyed& k, uint32_t d) { return tail_sort_digit(k, d) << 8 | tail_sort_digit(k, d - 1); };
  uint32_t d = digits - 1;
  for (;; d -= 2) {
    if (d < 1) {
      tail_sort_radix(keys.data(), other.get(), keys.size(), d + 1, counts, before);
      return keys;
    }
    counts.assign(size_t{1} << 16, 0);
    for (const keyed& k : keys) counts[pair(k, d)]++;
    if (counts[pair(keys[0], d)] != keys.size()) break;
  }
  std::vector<uint32_t> starts(counts.size() + 1);
  for (size_t b = 0; b < counts.size(); b++) starts[b + 1] = starts[b] + counts[b];
  std::copy(starts.begin(), starts.end() - 1, counts.begin());
  for (const keyed& k : keys) other[counts[pair(k, d)]++] = k;
  for (size_t b = 0; b + 1 < starts.size(); b++) {
    uint32_t at = starts[b], n = starts[b + 1] - at;
    if (n == 0) continue;
    tail_sort_radix(other.get() + at, keys.data() + at, n, d - 1, counts, before);
    std::copy(other.get() + at, other.get() + at + n, keys.data() + at);
  }
  return keys;
}

// The same order written back into items.
template <class T, class Bytes, class Length, class Class>
void tail_sort(std::span<T*> items, Bytes bytes_of, Length length_of, Class class_of) {
  std::vector<tail_sort_keyed<T>> keys = tail_sort_keys(items, bytes_of, length_of, class_of);
  for (size_t i = 0; i < keys.size(); i++) items[i] = keys[i].item;
}

// Whether the string of `shorter` is the tail of the string of `longer` (the
// longer by length), from their keys and, past the last eight bytes, their bytes.
template <class T, class Bytes>
bool tail_sort_is_tail(const tail_sort_keyed<T>& shorter, const tail_sort_keyed<T>& longer, Bytes bytes_of) {
  uint32_t n = shorter.length;
  if (n <= 8) {
    uint64_t mask = n == 0 ? 0 : ~uint64_t{0} << (64 - 8 * n);
    return (shorter.key & mask) == (longer.key & mask);
  }
  return shorter.key == longer.key &&
         memcmp(bytes_of(longer.item) + (longer.length - n), bytes_of(shorter.item), n - 8) == 0;
}
