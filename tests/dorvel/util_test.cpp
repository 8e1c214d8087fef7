// Tests of the CTF library utilities: lists, the context quicksort, iterator
// copies, ELF symbol conversion, growing strings, positioned reads, the flat
// map and the table of provisional atoms.
#include <gtest/gtest.h>

#include <unistd.h>
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "dorvel/ctf-impl.h"
#include "quib/core/byteorder.h"

namespace {

struct node {
  ctf_list links;
  int value;
};

// Collects the values by walking forward from the first node, then walks backward from
// head->l_prev until a null l_prev and reverses that. For the list 0,1,2 the forward walk gives
// [0,1,2] and the backward one [2,1,0], reversed to [0,1,2], so the two EXPECT_EQ sides match only
// when every forward and backward link agrees.
std::vector<int> values(const ctf_list* head) {
  std::vector<int> out;
  for (node* n = ctf_list_first<node>(head); n; n = ctf_list_next(n)) out.push_back(n->value);
  // The backward chain must agree with the forward one.
  std::vector<int> back;
  // The cast from ctf_list* to node* is valid only because links is the first member of node.
  for (ctf_list* l = head->l_prev; l; l = l->l_prev) back.push_back(reinterpret_cast<node*>(l)->value);
  std::reverse(back.begin(), back.end());
  EXPECT_EQ(out, back);
  return out;
}

// Builds lists out of six stack nodes, so the list functions must only relink nodes and never
// allocate or free them.
TEST(CtfList, AppendPrependDeleteSplice) {
  node n[6];
  for (int i = 0; i < 6; i++) n[i].value = i;
  ctf_list a{}, b{};
  EXPECT_TRUE(ctf_list_is_empty(&a));
  ctf_list_append(&a, &n[1]);
  ctf_list_append(&a, &n[2]);
  // Prepending onto the non-empty list must put 0 ahead of the appended 1 and 2.
  ctf_list_prepend(&a, &n[0]);
  EXPECT_EQ(values(&a), (std::vector<int>{0, 1, 2}));
  // Removing the middle node must rejoin its neighbours in both directions, which values checks.
  ctf_list_delete(&a, &n[1]);
  EXPECT_EQ(values(&a), (std::vector<int>{0, 2}));
  ctf_list_delete(&a, &n[0]);
  ctf_list_delete(&a, &n[2]);
  EXPECT_TRUE(ctf_list_is_empty(&a));

  ctf_list_splice(&a, &b);  // empty source changes nothing
  EXPECT_TRUE(ctf_list_is_empty(&a));
  ctf_list_append(&b, &n[3]);
  ctf_list_append(&b, &n[4]);
  ctf_list_splice(&a, &b);  // into an empty destination
  EXPECT_TRUE(ctf_list_is_empty(&b));
  // b was emptied by the splice above, so this checks that an emptied source can be reused.
  ctf_list_append(&b, &n[5]);
  ctf_list_splice(&a, &b);
  // The second splice lands after 3 and 4, so splicing adds the source at the tail of the
  // destination and leaves the source empty.
  EXPECT_EQ(values(&a), (std::vector<int>{3, 4, 5}));
  EXPECT_TRUE(ctf_list_is_empty(&b));
}

struct sort_stats {
  int comparisons = 0;
};

// Counts every call through the context pointer, which shows the context given to the sort reaches
// the comparator. (x > y) - (x < y) yields -1, 0 or 1 without the overflow that x - y could hit.
int compare_ints(const void* a, const void* b, void* ctx) {
  static_cast<sort_stats*>(ctx)->comparisons++;
  int x = *static_cast<const int*>(a), y = *static_cast<const int*>(b);
  return (x > y) - (x < y);
}

// Runs every length from 0 to 69 against four patterns: random, ascending, descending (values n
// down to 1) and random keys from only three values. The result is compared with std::sort.
TEST(CtfQsort, SortsEverySizeAndPattern) {
  std::mt19937 rng(7);
  for (size_t n = 0; n < 70; n++) {
    for (int pattern = 0; pattern < 4; pattern++) {
      std::vector<int> v(n);
      for (size_t i = 0; i < n; i++) {
        switch (pattern) {
          case 0:
            v[i] = static_cast<int>(rng() % 1000);
            break;
          case 1:
            v[i] = static_cast<int>(i);
            break;
          case 2:
            v[i] = static_cast<int>(n - i);
            break;
          default:
            v[i] = static_cast<int>(rng() % 3);
            break;  // many equal keys
        }
      }
      std::vector<int> want = v;
      std::sort(want.begin(), want.end());
      sort_stats stats;
      ctf_qsort_with_context(v.data(), v.size(), sizeof(int), compare_ints, &stats);
      // ASSERT stops at the first wrong case, and the message names its length and pattern.
      ASSERT_EQ(v, want) << "n=" << n << " pattern=" << pattern;
    }
  }
}

// Wide elements exercise the byte-wise swaps and rotations.
struct wide {
  // Names hold at most 12 characters plus the terminator; the longest used, "banana" and "cherry",
  // fit.
  char name[13];
  uint32_t tag;
};

int compare_wide(const void* a, const void* b, void*) {
  return strcmp(static_cast<const wide*>(a)->name, static_cast<const wide*>(b)->name);
}

// Each tag records the index of its name in names, so after sorting every element must still carry
// its own tag. This shows the elements were moved whole and not only their keys.
TEST(CtfQsort, WideElementsKeepTheirPayload) {
  std::vector<wide> v;
  const char* names[] = {"pear", "apple", "fig", "kiwi", "banana", "date", "cherry", "lime", "grape"};
  for (uint32_t i = 0; i < 9; i++) {
    wide w{};
    strcpy(w.name, names[i]);
    w.tag = i;
    v.push_back(w);
  }
  ctf_qsort_with_context(v.data(), v.size(), sizeof(wide), compare_wide, nullptr);
  // The names are distinct, so a correct order is strictly increasing.
  for (size_t i = 1; i < v.size(); i++) EXPECT_LT(strcmp(v[i - 1].name, v[i].name), 0);
  for (const wide& w : v) EXPECT_STREQ(w.name, names[w.tag]);
}

// Builds an iterator with two sorted pairs, a position and a nested iterator. The copy must own a
// separate sorted array with the same contents and index, and must not share the nested iterator.
TEST(CtfIterator, CopyDuplicatesSortedPairsOnly) {
  ctf_iterator* it = ctf_iterator_new();
  ASSERT_NE(it, nullptr);
  it->cti_sorted = static_cast<ctf_sorted_pair*>(malloc(2 * sizeof(ctf_sorted_pair)));
  it->cti_sorted[0] = {reinterpret_cast<void*>(1), nullptr};
  it->cti_sorted[1] = {reinterpret_cast<void*>(2), nullptr};
  it->cti_sorted_count = 2;
  it->cti_index = 1;
  it->ctn_next = ctf_iterator_new();
  ctf_iterator* copy = ctf_iterator_copy(it);
  ASSERT_NE(copy, nullptr);
  EXPECT_NE(copy->cti_sorted, it->cti_sorted);
  EXPECT_EQ(copy->cti_sorted[1].key, reinterpret_cast<void*>(2));
  EXPECT_EQ(copy->cti_index, 1);
  EXPECT_EQ(copy->ctn_next, nullptr);
  ctf_iterator_free(copy);
  ctf_iterator_free(it);  // releases the nested iterator too
  // Freeing a null iterator is accepted.
  ctf_iterator_free(nullptr);
}

// ELF symbol entries built in either byte order.
std::vector<uint8_t> elf32_sym(bool le, uint32_t name, uint32_t value, uint8_t info, uint16_t shndx) {
  // A 16-byte ELF32 symbol: st_name at 0, st_value at 4, st_size at 8 (left zero), st_info at 12,
  // st_other at 13 and st_shndx at 14.
  std::vector<uint8_t> e(16, 0);
  if (le) {
    quib_put_le32(name, &e[0]);
    quib_put_le32(value, &e[4]);
    quib_put_le16(shndx, &e[14]);
  } else {
    quib_put_be32(name, &e[0]);
    quib_put_be32(value, &e[4]);
    quib_put_be16(shndx, &e[14]);
  }
  e[12] = info;
  return e;
}

std::vector<uint8_t> elf64_sym(bool le, uint32_t name, uint64_t value, uint8_t info, uint16_t shndx) {
  // A 24-byte ELF64 symbol: st_name at 0, st_info at 4, st_other at 5, st_shndx at 6, st_value at
  // 8 and st_size at 16 (left zero).
  std::vector<uint8_t> e(24, 0);
  if (le) {
    quib_put_le32(name, &e[0]);
    quib_put_le16(shndx, &e[6]);
    quib_put_le64(value, &e[8]);
  } else {
    quib_put_be32(name, &e[0]);
    quib_put_be16(shndx, &e[6]);
    quib_put_be64(value, &e[8]);
  }
  e[4] = info;
  return e;
}

TEST(CtfLinkSymbol, ConvertsBothClassesAndByteOrders) {
  // Name index 1 starts "main" and index 6 starts "data". The sizeof includes the final
  // terminator.
  static const char strtab[] = "\0main\0data";
  ctf_dict d{};
  d.ctf_ext_strtab = {strtab, sizeof strtab};
  for (int le = 0; le < 2; le++) {
    // The dict's byte-order flag is set to match how the entries are built, once for each order.
    d.ctf_symbols_little_endian = le;
    ctf_link_symbol s{};
    // In info 0x12 the low nibble is 2, the type the test expects; in 0x11 below it is 1.
    auto e32 = elf32_sym(le, 1, 0x1234, 0x12, 7);
    ctf_elf32_to_link_symbol(&d, &s, e32.data(), 3);
    EXPECT_STREQ(s.st_name, "main");
    EXPECT_EQ(s.st_value, 0x1234u);
    EXPECT_EQ(s.st_type, 2u);
    EXPECT_EQ(s.st_shndx, 7u);
    EXPECT_EQ(s.st_symidx, 3u);
    // After a name is resolved from the string table, st_nameidx_set is expected to stay 0.
    EXPECT_EQ(s.st_nameidx_set, 0);

    auto e64 = elf64_sym(le, 6, 0x88, 0x11, 0xfff1);
    ctf_elf64_to_link_symbol(&d, &s, e64.data(), 9);
    EXPECT_STREQ(s.st_name, "data");
    EXPECT_EQ(s.st_type, 1u);
    // 0xfff1 checks that the whole 16-bit section index survives in both byte orders.
    EXPECT_EQ(s.st_shndx, 0xfff1u);
    EXPECT_EQ(s.st_value, 0x88u);
  }
}

TEST(CtfLinkSymbol, Elf64ValuesAndOutOfRangeNames) {
  static const char strtab[] = "\0abc";
  ctf_dict d{};
  d.ctf_symbols_little_endian = 1;
  d.ctf_ext_strtab = {strtab, sizeof strtab};
  struct {
    uint64_t value;
    uint32_t want;
  } cases[] = {{0x100000000ull, 1}, {0, 0}, {0x1234500000010ull, 0x10}, {0xffffffffull, 0xffffffffu}};
  for (auto& c : cases) {
    ctf_link_symbol s{};
    auto e = elf64_sym(true, 1, c.value, 0x12, 1);
    ctf_elf64_to_link_symbol(&d, &s, e.data(), 0);
    EXPECT_EQ(s.st_value, c.want) << std::hex << c.value;
  }
  ctf_link_symbol s{};
  // Name index 999 lies beyond the 5-byte table, so the name must come out empty rather than read
  // past it.
  auto e = elf32_sym(true, 999, 0, 0x12, 1);
  ctf_elf32_to_link_symbol(&d, &s, e.data(), 0);
  EXPECT_STREQ(s.st_name, "");
  // An unterminated string table end gives the empty name too.
  static const char bad[] = {'\0', 'x', 'y'};
  // Index 1 points at "xy", which reaches the end of the table with no terminator.
  d.ctf_ext_strtab = {bad, sizeof bad};
  e = elf32_sym(true, 1, 0, 0x12, 1);
  ctf_elf32_to_link_symbol(&d, &s, e.data(), 0);
  EXPECT_STREQ(s.st_name, "");
}

// A null base string starts a new allocation, and a null suffix returns the same pointer
// unchanged. With both null the result is null, so there is nothing to free.
TEST(CtfStrAppend, GrowsAndHandlesNulls) {
  char* s = ctf_str_append(nullptr, "x");
  ASSERT_NE(s, nullptr);
  EXPECT_STREQ(s, "x");
  s = ctf_str_append(s, "yz");
  EXPECT_STREQ(s, "xyz");
  EXPECT_EQ(ctf_str_append(s, nullptr), s);
  s = ctf_str_append_keep(s, "!");
  EXPECT_STREQ(s, "xyz!");
  free(s);
  EXPECT_EQ(ctf_str_append(nullptr, nullptr), nullptr);
}

// The shown calls always return null, so a caller can return the call directly. The error code is
// stored only when a place for it is given.
TEST(CtfOpenError, StoresOnlyWhenGiven) {
  int err = 0;
  EXPECT_EQ(ctf_set_open_error(&err, 1009), nullptr);
  EXPECT_EQ(err, 1009);
  EXPECT_EQ(ctf_set_open_error(nullptr, 1009), nullptr);
}

class CtfPread : public ::testing::Test {
 protected:
  void SetUp() override {
    // The file is unlinked at once, so it vanishes when fd is closed in TearDown. The position is
    // left at 3 so that the tests can check that reads at other offsets put it back.
    char name[] = "/tmp/ctf-pread-XXXXXX";
    fd = mkstemp(name);
    ASSERT_GE(fd, 0);
    unlink(name);
    ASSERT_EQ(write(fd, "0123456789", 10), 10);
    ASSERT_EQ(lseek(fd, 3, SEEK_SET), 3);
  }
  void TearDown() override { close(fd); }
  int fd = -1;
};

TEST_F(CtfPread, ReadsAtOffsetAndKeepsPosition) {
  char buf[16] = {};
  // Offset 5 of "0123456789" with length 4 reads "5678".
  EXPECT_EQ(ctf_pread(fd, buf, 4, 5), 4);
  EXPECT_EQ(std::string(buf, 4), "5678");
  EXPECT_EQ(lseek(fd, 0, SEEK_CUR), 3);
  // Reading past the end gives what there is and still restores the position.
  EXPECT_EQ(ctf_pread(fd, buf, 16, 8), 2);
  EXPECT_EQ(std::string(buf, 2), "89");
  EXPECT_EQ(lseek(fd, 0, SEEK_CUR), 3);
  // A bad descriptor gives -1.
  EXPECT_EQ(ctf_pread(-1, buf, 4, 0), -1);
}

TEST_F(CtfPread, ReadWhole) {
  // Reads 6 bytes from offset 2, giving "234567". The buffer is released with ctf_free_whole and
  // the same size.
  char* buf = static_cast<char*>(ctf_read_whole(6, 2, fd));
  ASSERT_NE(buf, nullptr);
  EXPECT_EQ(std::string(buf, 6), "234567");
  ctf_free_whole(buf, 6);
  // Offset 10 is the file length, so no bytes remain and the result is null.
  EXPECT_EQ(ctf_read_whole(4, 10, fd), nullptr);  // nothing to read at the end
  EXPECT_EQ(lseek(fd, 0, SEEK_CUR), 3);
  // A short read leaves the rest zeroed.
  buf = static_cast<char*>(ctf_read_whole(6, 8, fd));
  ASSERT_NE(buf, nullptr);
  EXPECT_EQ(std::string(buf, 6), std::string("89\0\0\0\0", 6));
  ctf_free_whole(buf, 6);
}

}  // namespace

// Random insertions and erasures over a few small key ranges (so that probe
// runs collide, wrap around the end and close over erased holes) agree with a
// standard map at every step, growing and reserving included.
TEST(CtfFlatMap, AgreesWithAStandardMap) {
  // Four rounds. Round 1 reserves first. Round 3 draws keys below 2^32 and shifts them left by 20,
  // so all low 20 bits are zero. The other rounds use keys below 700, which keeps the table dense
  // with frequent collisions. Two in three steps insert or overwrite, and the rest erase.
  std::mt19937_64 rng(31);
  for (int round = 0; round < 4; round++) {
    ctf_flat_map map;
    std::unordered_map<uint64_t, uint64_t> want;
    if (round == 1) map.reserve(500);
    uint64_t spread = round == 3 ? 0x100000000ull : 700;
    for (int step = 0; step < 20000; step++) {
      uint64_t key = rng() % spread;
      if (round == 3) key <<= 20;  // keys with their low bits all alike
      switch (rng() % 3) {
        case 0:
        case 1: {
          uint64_t value = rng();
          // at creates the entry when it is missing and returns a reference to its value.
          map.at(key) = value;
          want[key] = value;
          break;
        }
        default:
          map.erase(key);
          want.erase(key);
          break;
      }
      ASSERT_EQ(map.size(), want.size());
      uint64_t probe = rng() % spread;
      if (round == 3) probe <<= 20;
      auto it = want.find(probe);
      // get gives 0 for a missing key, so get alone cannot tell an absent key from a stored 0.
      // find, null when missing, is checked as well.
      ASSERT_EQ(map.get(probe), it == want.end() ? 0 : it->second);
      ASSERT_EQ(map.find(probe) != nullptr, it != want.end());
    }
    size_t seen = 0;
    // each must visit every live entry once with its current value; erased slots must not appear.
    map.each([&](uint64_t key, uint64_t value) {
      seen++;
      EXPECT_EQ(want.at(key), value);
    });
    EXPECT_EQ(seen, want.size());
    // After clear the map must be empty and usable by the next round.
    map.clear();
    EXPECT_EQ(map.size(), 0u);
    EXPECT_EQ(map.get(1), 0u);
  }
}

// The provisional atoms found by offset: the lowest offset held may move down,
// erased and never-set offsets find nothing, and clearing starts afresh.
TEST(CtfProvTable, FindsAtomsByOffset) {
  // Each check compares size and every offset below 400, plus the largest 32-bit offset, against
  // the standard map.
  std::vector<ctf_atom> atoms(8);
  ctf_prov_table table;
  std::map<uint32_t, ctf_atom*> want;
  auto check = [&] {
    EXPECT_EQ(table.size(), want.size());
    for (uint32_t offset = 0; offset < 400; offset++) {
      auto it = want.find(offset);
      EXPECT_EQ(table.get(offset), it == want.end() ? nullptr : it->second) << offset;
    }
    EXPECT_EQ(table.get(0xffffffffu), nullptr);
  };
  // The first four offsets rise with uneven gaps; 40, 1 and 0 then each move the lowest held
  // offset down.
  const uint32_t offsets[] = {100, 106, 113, 300, 40, 1, 0};
  for (size_t i = 0; i < std::size(offsets); i++) {
    ASSERT_TRUE(table.set(offsets[i], &atoms[i]));
    want[offsets[i]] = &atoms[i];
    check();
  }
  // Setting a held offset again replaces its atom and still succeeds.
  ASSERT_TRUE(table.set(106, &atoms[7]));  // a new atom for a held offset
  want[106] = &atoms[7];
  table.erase(113);
  table.erase(114);  // never set
  // Erasing far beyond any held offset must be harmless.
  table.erase(9999);
  want.erase(113);
  check();
  table.clear();
  want.clear();
  // After clear no offset finds anything.
  check();
  // A set after clear checks that the table starts afresh rather than keeping its old lowest
  // offset.
  ASSERT_TRUE(table.set(250, &atoms[0]));
  want[250] = &atoms[0];
  check();
}

// Offsets mostly handed out in increasing order with gaps of any length, some
// erased and some set again below the highest, agree with a standard map at
// every offset of the range.
TEST(CtfProvTable, AgreesWithAStandardMap) {
  std::mt19937 rng(11);
  std::vector<ctf_atom> atoms(4000);
  ctf_prov_table table;
  std::map<uint32_t, ctf_atom*> want;
  // Offsets start at 5 and usually rise by 1 to 12. One draw in eight instead rises by 1 to 300,
  // leaving long gaps. About one in 50, once next passes 10, reuses a random offset below next,
  // which may replace an atom already held.
  uint32_t next = 5;
  for (size_t i = 0; i < atoms.size(); i++) {
    uint32_t offset = next;
    if (rng() % 50 == 0 && next > 10)
      offset = rng() % next;  // below the highest
    else
      next += 1 + (rng() % 8 == 0 ? rng() % 300 : rng() % 12);
    ASSERT_TRUE(table.set(offset, &atoms[i]));
    want[offset] = &atoms[i];
    // About one step in seven erases a random offset up to next, which may be one that was never
    // set.
    if (rng() % 7 == 0) {
      uint32_t gone = rng() % (next + 1);
      table.erase(gone);
      want.erase(gone);
    }
  }
  ASSERT_EQ(table.size(), want.size());
  // The scan runs 70 past the last next so that offsets above every one held are also checked.
  for (uint32_t offset = 0; offset <= next + 70; offset++) {
    auto it = want.find(offset);
    ASSERT_EQ(table.get(offset), it == want.end() ? nullptr : it->second) << offset;
  }
}
