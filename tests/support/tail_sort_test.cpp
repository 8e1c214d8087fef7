// The tail sort against a plain sort by the byte-by-byte tail comparison:
// random distinct strings over a small alphabet (so that long common tails
// and keys tied on their last eight bytes are common), with NUL bytes inside
// as wide merged strings have, and lengths on both sides of eight.
#include <gtest/gtest.h>

#include "support/tail-sort.h"

#include <algorithm>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace {

int reference_compare(const std::string& a, const std::string& b) {
  size_t n = std::min(a.size(), b.size());
  for (size_t i = 1; i <= n; i++) {
    auto ca = static_cast<uint8_t>(a[a.size() - i]), cb = static_cast<uint8_t>(b[b.size() - i]);
    if (ca != cb) return ca < cb ? -1 : 1;
  }
  return a.size() < b.size() ? -1 : a.size() > b.size() ? 1 : 0;
}

const uint8_t* bytes(const std::string* s) { return reinterpret_cast<const uint8_t*>(s->data()); }
uint32_t length(const std::string* s) { return static_cast<uint32_t>(s->size()); }

std::vector<const std::string*> strings_of(const std::vector<std::string>& strings) {
  std::vector<const std::string*> items;
  for (const std::string& s : strings) items.push_back(&s);
  return items;
}

}  // namespace

TEST(TailSort, MatchesTheByteComparison) {
  std::mt19937 rng(29);
  const std::string alphabet("ab\0\xff", 4);
  for (int round = 0; round < 50; round++) {
    std::set<std::string> distinct;
    std::string tail(rng() % 12, 'a');  // a common tail for a part of the strings
    // Rounds above and below the size from which the sort goes by radix, and
    // above the size it sorts in blocks from, some with more distinct strings
    // than fit in one block's cache-sized run; some where every string ends
    // in the common tail.
    int count = round % 2 ? 300 : round % 10 == 4 ? 90000 : 3000;
    size_t at_least = round < 24 && round % 8 == 0 ? 140000 : 0;
    bool all_tailed = round % 5 == 2 && !tail.empty();
    for (int i = 0; i < count || distinct.size() < at_least; i++) {
      std::string s;
      for (size_t n = rng() % 14; n > 0; n--) s += alphabet[rng() % alphabet.size()];
      if (all_tailed || rng() % 2) s += tail;
      distinct.insert(s);
    }
    std::vector<std::string> strings(distinct.begin(), distinct.end());
    std::shuffle(strings.begin(), strings.end(), rng);
    std::vector<const std::string*> items;
    for (const std::string& s : strings) items.push_back(&s);
    // Sometimes a class ahead of the tails: small, or with a high byte that
    // orders the classes against their second byte.
    uint32_t modulus = round % 3 == 0 ? 4 : round % 3 == 1 && round % 4 == 0 ? 5 : 0;
    bool wide = modulus == 5;
    auto class_of = [modulus, wide](const std::string* s) {
      uint32_t m = modulus ? length(s) % modulus : 0;
      return wide ? m << 24 | (4 - m) << 8 : m;
    };

    std::vector<const std::string*> expected = items;
    std::sort(expected.begin(), expected.end(), [&](const std::string* x, const std::string* y) {
      if (class_of(x) != class_of(y)) return class_of(x) < class_of(y);
      return reference_compare(*x, *y) < 0;
    });
    tail_sort(std::span<const std::string*>(items), bytes, length, class_of);
    ASSERT_EQ(items, expected) << "round " << round;
    for (size_t i = 1; i < items.size(); i++) {
      if (class_of(items[i - 1]) == class_of(items[i])) {
        EXPECT_LT(tail_compare(bytes(items[i - 1]), length(items[i - 1]), bytes(items[i]), length(items[i])), 0);
      }
    }
    // The keyed order is the same, and the tail test on its keys agrees with
    // the strings for every pair of neighbours and for a shorter string against
    // a longer one some places further on.
    std::vector<const std::string*> shuffled = strings_of(strings);
    auto keys = tail_sort_keys(std::span<const std::string*>(shuffled), bytes, length, class_of);
    ASSERT_EQ(keys.size(), expected.size());
    for (size_t i = 0; i < keys.size(); i++) {
      ASSERT_EQ(keys[i].item, expected[i]) << "round " << round;
      for (size_t j = i + 1; j < keys.size() && j < i + 4; j++) {
        const auto& a = keys[i].length < keys[j].length ? keys[i] : keys[j];
        const auto& b = keys[i].length < keys[j].length ? keys[j] : keys[i];
        if (a.length == b.length) continue;
        EXPECT_EQ(tail_sort_is_tail(a, b, bytes), b.item->ends_with(*a.item)) << *a.item << " / " << *b.item;
      }
    }
  }
}

TEST(TailSort, RadixIsAStableSortByGroupAndKey) {
  // Keys drawn so that some bytes are shared by every item, blocks come in
  // every size (tiny ones sorted by insertion, middling ones a byte or eleven
  // bits at a time, large ones split again), and equal keys are common: the
  // result is std::stable_sort's.
  std::mt19937_64 rng(29);
  using keyed = tail_sort_keyed<int>;
  for (size_t n : {size_t{2}, size_t{15}, size_t{16}, size_t{17}, size_t{300}, size_t{5000}, size_t{20000},
                   size_t{40000}, size_t{100000}}) {
    for (uint32_t digits : {8u, 12u}) {
      for (int shape = 0; shape < 3; shape++) {
        SCOPED_TRACE(std::to_string(n) + " items, " + std::to_string(digits) + " digits, shape " +
                     std::to_string(shape));
        std::vector<int> ids(n);
        std::vector<keyed> items(n);
        for (size_t i = 0; i < n; i++) {
          uint64_t key = rng();
          if (shape == 0) key &= 0x0300'00ff'0000'0f00ull;                            // few values, most bytes shared
          if (shape == 1 && rng() % 8) key = 0x7a00'0000'0000'0000ull | (key & 0x3);  // one huge block
          uint32_t group = digits == 12 ? static_cast<uint32_t>(rng() % 3) << 8 : 0;
          ids[i] = static_cast<int>(i);
          items[i] = {key, group, 0, &ids[i]};
        }
        std::vector<keyed> expected = items;
        std::stable_sort(expected.begin(), expected.end(), [](const keyed& x, const keyed& y) {
          return x.group != y.group ? x.group < y.group : x.key < y.key;
        });
        std::vector<keyed> scratch(n);
        tail_sort_radix(items.data(), scratch.data(), n, digits);
        for (size_t i = 0; i < n; i++) ASSERT_EQ(items[i].item, expected[i].item) << "at " << i;
      }
    }
  }
}
