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

// A stable sort of n keyed items by (group, key) over their lowest `digits`
// bytes (the key's eight, then the group's), ending in data; scratch holds n
// items.  While the items are more than fit in cache, the most significant
// byte splits them into blocks, each sorted the same way; a block that fits
// is sorted a byte at a time from the lowest.  A byte that every item of a
// block shares costs no pass.
template <class T>
void tail_sort_radix(tail_sort_keyed<T>* data, tail_sort_keyed<T>* scratch, size_t n, uint32_t digits) {
  using keyed = tail_sort_keyed<T>;
  constexpr size_t in_cache = size_t{1} << 15;  // items of a block sorted digit by digit
  constexpr size_t wide_from = 4096;            // items from which a digit is eleven bits
  auto digit = [](const keyed& k, uint32_t d) {
    return static_cast<uint32_t>(d < 8 ? k.key >> (8 * d) : k.group >> (8 * (d - 8))) & 0xff;
  };
  // One digit's counts turned into starting places.
  auto starts = [](uint32_t* c) {
    uint32_t at = 0;
    for (uint32_t b = 0; b < 256; b++) {
      uint32_t count = c[b];
      c[b] = at;
      at += count;
    }
  };
  if (n < 2 || digits == 0) return;
  if (n <= 16) {
    // An insertion sort, stable: the order of (group, key) is the order of
    // the lowest `digits` bytes.
    const uint64_t key_mask = digits >= 8 ? ~uint64_t{0} : (uint64_t{1} << (8 * digits)) - 1;
    const uint32_t group_mask = digits >= 12 ? ~uint32_t{0} : digits > 8 ? (uint32_t{1} << (8 * (digits - 8))) - 1 : 0;
    auto less = [&](const keyed& x, const keyed& y) {
      if ((x.group & group_mask) != (y.group & group_mask)) return (x.group & group_mask) < (y.group & group_mask);
      return (x.key & key_mask) < (y.key & key_mask);
    };
    for (size_t i = 1; i < n; i++) {
      keyed k = data[i];
      size_t j = i;
      for (; j > 0 && less(k, data[j - 1]); j--) data[j] = data[j - 1];
      data[j] = k;
    }
    return;
  }
  if (n <= in_cache && n >= wide_from && digits <= 8) {
    // Eleven bits at a time: fewer passes, and the counts still fit in cache.
    constexpr uint32_t bits = 11, values = 1u << bits;
    const uint32_t passes = (8 * digits + bits - 1) / bits;
    const uint64_t kept = digits >= 8 ? ~uint64_t{0} : (uint64_t{1} << (8 * digits)) - 1;
    auto wide = [kept](const keyed& k, uint32_t p) {
      return static_cast<uint32_t>((k.key & kept) >> (bits * p)) & (values - 1);
    };
    static uint32_t counts[6 * values];  // one link, one thread: reused, not reallocated
    std::fill(counts, counts + passes * values, 0u);
    for (size_t i = 0; i < n; i++)
      for (uint32_t p = 0; p < passes; p++) counts[p * values + wide(data[i], p)]++;
    keyed* from = data;
    keyed* to = scratch;
    for (uint32_t p = 0; p < passes; p++) {
      uint32_t* c = &counts[p * values];
      if (c[wide(from[0], p)] == n) continue;
      uint32_t at = 0;
      for (uint32_t b = 0; b < values; b++) {
        uint32_t count = c[b];
        c[b] = at;
        at += count;
      }
      for (size_t i = 0; i < n; i++) to[c[wide(from[i], p)]++] = from[i];
      std::swap(from, to);
    }
    if (from != data) std::copy(from, from + n, data);
    return;
  }
  if (n <= in_cache) {
    uint32_t counts[12 * 256];
    std::fill(counts, counts + digits * 256, 0u);
    for (size_t i = 0; i < n; i++) {
      const keyed& k = data[i];
      for (uint32_t d = 0; d < digits; d++) counts[d * 256 + digit(k, d)]++;
    }
    keyed* from = data;
    keyed* to = scratch;
    for (uint32_t d = 0; d < digits; d++) {
      uint32_t* c = &counts[d * 256];
      if (c[digit(from[0], d)] == n) continue;
      starts(c);
      for (size_t i = 0; i < n; i++) to[c[digit(from[i], d)]++] = from[i];
      std::swap(from, to);
    }
    if (from != data) std::copy(from, from + n, data);
    return;
  }
  const uint32_t split = digits - 1;
  uint32_t c[256] = {};
  for (size_t i = 0; i < n; i++) c[digit(data[i], split)]++;
  if (c[digit(data[0], split)] == n) return tail_sort_radix(data, scratch, n, split);
  uint32_t bounds[257];
  bounds[0] = 0;
  for (uint32_t b = 0; b < 256; b++) bounds[b + 1] = bounds[b] + c[b];
  starts(c);
  for (size_t i = 0; i < n; i++) scratch[c[digit(data[i], split)]++] = data[i];
  std::copy(scratch, scratch + n, data);
  for (uint32_t b = 0; b < 256; b++)
    tail_sort_radix(data + bounds[b], scratch + bounds[b], bounds[b + 1] - bounds[b], split);
}

// Sorts keyed items made by the caller (each key tail_sort_key of its item's
// bytes, groups_or the OR of their groups) by (group, tail order of
// bytes_of(item) over length bytes).  The items must be distinct under that
// order (as the entries of a string table are), so the result is the one
// order any comparison sort gives.
template <class T, class Bytes>
void tail_sort_keyed_items(std::vector<tail_sort_keyed<T>>& keys, Bytes bytes_of, uint32_t groups_or) {
  using keyed = tail_sort_keyed<T>;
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
    return;
  }
  // A stable radix sort by (group, key), then each run of equal (group, key)
  // sorted by the whole comparison.
  auto other = std::make_unique_for_overwrite<keyed[]>(keys.size());
  tail_sort_radix(keys.data(), other.get(), keys.size(), groups_or ? 12 : 8);
  for (size_t i = 0; i < keys.size();) {
    size_t j = i + 1;
    while (j < keys.size() && keys[j].key == keys[i].key && keys[j].group == keys[i].group) j++;
    if (j - i > 1) std::sort(keys.begin() + i, keys.begin() + j, before);
    i = j;
  }
}

// The last byte of an item's string, fetched some items before its key is made.
// (Always inlined: g++ drops the calls of a helper that only prefetches when it
// leaves it out of line.)
template <class T, class Bytes, class Length>
[[gnu::always_inline]] inline void tail_sort_prefetch_tail(T* item, Bytes& bytes_of, Length& length_of) {
  uint32_t length = length_of(item);
  __builtin_prefetch(bytes_of(item) + (length ? length - 1 : 0));
}

// Sorts items by (class_of(item), tail order of bytes_of(item) over
// length_of(item) bytes) and returns them with their keys, so that a caller
// comparing neighbours decides most pairs from the keys without touching the
// items.  The items must be distinct under that order.
template <class T, class Bytes, class Length, class Class>
std::vector<tail_sort_keyed<T>> tail_sort_keys(std::span<T*> items, Bytes bytes_of, Length length_of, Class class_of) {
  using keyed = tail_sort_keyed<T>;
  std::vector<keyed> keys;
  keys.reserve(items.size());
  uint32_t groups_or = 0;
  // The bytes lie wherever the items keep them: each tail is fetched some
  // items before its key is made.
  constexpr size_t fetch_ahead = 16;
  for (size_t i = 0; i < items.size(); i++) {
    if (i + fetch_ahead < items.size()) tail_sort_prefetch_tail(items[i + fetch_ahead], bytes_of, length_of);
    T* item = items[i];
    uint32_t length = length_of(item);
    uint32_t group = class_of(item);
    groups_or |= group;
    keys.push_back({tail_sort_key(bytes_of(item), length), group, length, item});
  }
  tail_sort_keyed_items(keys, bytes_of, groups_or);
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
