// ELF string tables: indexes and reference counts, withdrawal and as-needed
// rollback, tail merging and offsets, emission into a memory descriptor, and a
// large random table checked against a brute-force model.
#include "quib/elf/elf-strtab.h"

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "quib/core/messages.h"
#include "quib/core/quib.h"
#include "testutil.h"

namespace {

// Global rather than a member because the handler installed below is a plain function pointer with
// no context of its own; assertion_counter zeroes it on construction, so each counter's count
// covers only its own scope.
int assertion_count = 0;
// Ignores every argument and only counts, so tests can check how many inconsistent calls the
// library reported without those calls stopping the test.
void counting_assert_handler(const char*, const char*, const char*, int) { assertion_count++; }

// Counts the library's assertion reports for the test's lifetime.
struct assertion_counter {
  quib_assert_handler saved;
  // The replace call hands back the previous handler, which is kept in saved; the count restarts
  // at zero, so a counter made inside a loop, as in MergeCases, counts that iteration alone.
  assertion_counter() : saved(quib_replace_assert_handler(counting_assert_handler)) { assertion_count = 0; }
  // Putting the saved handler back on scope exit keeps later tests from counting into this one's
  // global.
  ~assertion_counter() { quib_replace_assert_handler(saved); }
  int count() const { return assertion_count; }
};

// Frees its table on every exit path, including an ASSERT that returns early; the default argument
// gives each holder a fresh table, while LargeRandomTableMatchesModel passes one made by
// elf_strtab_create_for.
struct table_holder {
  elf_strtab* t;
  explicit table_holder(elf_strtab* table = elf_strtab_create()) : t(table) {}
  ~table_holder() { elf_strtab_free(t); }
};

// Emits the table into a memory descriptor and answers its bytes.
std::string emit(elf_strtab* t, bool* ok = nullptr) {
  quib* f = _quib_new_object();
  // Makes the bare object a memory-backed descriptor; the cast of f->stream to a memory buffer
  // further down relies on this.
  EXPECT_TRUE(quib_to_memory_writable(f));
  f->direction = QUIB_DIR_WRITE;
  // When ok is given the caller judges the result itself; otherwise a failed emission fails the
  // test here.
  bool r = elf_strtab_emit(f, t);
  if (ok)
    *ok = r;
  else
    EXPECT_TRUE(r);
  auto* mb = static_cast<quib_memory_buffer*>(f->stream);
  // The bytes are copied out before the descriptor is closed, so the returned string does not
  // depend on the buffer afterwards.
  std::string bytes(reinterpret_cast<const char*>(mb->data), mb->size);
  quib_close_without_writing(f);
  return bytes;
}

// Consumes every remaining reference of indexes 1 .. count-1.
void consume_all(elf_strtab* t, std::map<int64_t, uint64_t>* offsets = nullptr) {
  for (uint64_t i = 1; i < elf_strtab_count(t); i++) {
    auto index = static_cast<int64_t>(i);
    while (elf_strtab_refcount(t, index) > 0) {
      uint64_t off = elf_strtab_offset(t, index);
      if (offsets) (*offsets)[index] = off;
    }
  }
}

TEST(ElfStrtab, IndexesAndReferenceCounts) {
  assertion_counter asserts;
  table_holder h;
  elf_strtab* t = h.t;
  ASSERT_NE(t, nullptr);
  // A new table already holds index 0, so count and size both start at 1.
  EXPECT_EQ(elf_strtab_count(t), 1u);
  EXPECT_EQ(elf_strtab_size(t), 1u);  // the count while building

  // The empty string is answered with index 0 and adds no entry, as the unchanged count shows.
  EXPECT_EQ(elf_strtab_add(t, "", true), 0);
  EXPECT_EQ(elf_strtab_count(t), 1u);
  EXPECT_EQ(elf_strtab_add(t, "printf", true), 1);
  EXPECT_EQ(elf_strtab_add(t, "main", false), 2);
  // A repeated string returns its first index and raises its reference count instead of making an
  // entry, even with the copy flag: printf reaches 2 references, main stays at 1.
  EXPECT_EQ(elf_strtab_add(t, "printf", true), 1);
  EXPECT_EQ(elf_strtab_count(t), 3u);
  EXPECT_EQ(elf_strtab_size(t), 3u);
  EXPECT_EQ(elf_strtab_refcount(t, 1), 2u);
  EXPECT_EQ(elf_strtab_refcount(t, 2), 1u);

  // Index 0 and -1 are tolerated: the report count checked below shows that neither these addrefs
  // nor the matching delrefs further down are reported.
  elf_strtab_addref(t, 2);
  elf_strtab_addref(t, 0);
  elf_strtab_addref(t, -1);
  EXPECT_EQ(elf_strtab_refcount(t, 2), 2u);
  // Two delrefs undo the two adds of printf, leaving it at zero references with its entry kept.
  elf_strtab_delref(t, 1);
  elf_strtab_delref(t, 1);
  elf_strtab_delref(t, 0);
  elf_strtab_delref(t, -1);
  EXPECT_EQ(elf_strtab_refcount(t, 1), 0u);
  EXPECT_EQ(asserts.count(), 0);

  // Inconsistent uses are reported and change nothing.
  elf_strtab_delref(t, 1);
  EXPECT_EQ(elf_strtab_refcount(t, 1), 0u);
  elf_strtab_addref(t, 3);
  elf_strtab_delref(t, 7);
  EXPECT_EQ(elf_strtab_refcount(t, 3), 0u);
  // Four reports: the delref below zero, the addref of index 3 (equal to the count, so past the
  // end), the delref of 7, and the refcount query of index 3.
  EXPECT_EQ(asserts.count(), 4);

  // Clearing drops every reference to zero but keeps the entries, so the count stays at 3.
  elf_strtab_clear_refs(t);
  EXPECT_EQ(elf_strtab_refcount(t, 2), 0u);
  EXPECT_EQ(elf_strtab_count(t), 3u);
}

TEST(ElfStrtab, CopyFlag) {
  table_holder h;
  char kept[] = "kept";
  char copied[] = "copied";
  ASSERT_EQ(elf_strtab_add(h.t, kept, false), 1);
  ASSERT_EQ(elf_strtab_add(h.t, copied, true), 2);
  // The uncopied entry holds the caller's own array, while the copied one points elsewhere, so
  // changing copied[0] below cannot reach the table.
  EXPECT_EQ(h.t->entries[1].string, kept);
  EXPECT_NE(h.t->entries[2].string, copied);
  copied[0] = 'X';  // the table's copy is unaffected
  elf_strtab_finalize(h.t);
  consume_all(h.t);
  // Neither string is a tail of the other, so both are stored in index order: 1 + 5 + 7 = 13
  // bytes.
  EXPECT_EQ(emit(h.t), std::string("\0kept\0copied\0", 13));
}

TEST(ElfStrtab, TailMergingAndOffsets) {
  assertion_counter asserts;
  table_holder h;
  elf_strtab* t = h.t;
  ASSERT_EQ(elf_strtab_add(t, "abcd", true), 1);
  ASSERT_EQ(elf_strtab_add(t, "bcd", true), 2);
  ASSERT_EQ(elf_strtab_add(t, "d", true), 3);
  elf_strtab_finalize(t);
  // "bcd" and "d" are tails of "abcd", so one string is stored: NUL + "abcd" + NUL = 6 bytes.
  EXPECT_EQ(elf_strtab_size(t), 6u);
  // Preset to 99 so the check below shows that str writes the offset.
  uint64_t off = 99;
  EXPECT_STREQ(elf_strtab_str(t, 2, &off), "bcd");
  EXPECT_EQ(off, 2u);
  // Index 0 has no text to hand back, yet its offset is 0, the leading NUL.
  EXPECT_EQ(elf_strtab_str(t, 0, &off), nullptr);
  EXPECT_EQ(elf_strtab_offset(t, 0), 0u);
  // All three offsets point into the one stored copy: "abcd" at 1, "bcd" one byte later at 2, "d"
  // three bytes later at 4. Each call consumes the single reference its string holds, which is why
  // the emission below reports nothing.
  EXPECT_EQ(elf_strtab_offset(t, 1), 1u);
  EXPECT_EQ(elf_strtab_offset(t, 2), 2u);
  EXPECT_EQ(elf_strtab_offset(t, 3), 4u);
  EXPECT_EQ(emit(t), std::string("\0abcd\0", 6));
  EXPECT_EQ(asserts.count(), 0);
}

// One row: strings are added in order with one reference each, and table holds the exact bytes
// finalization must lead to.
struct merge_case {
  const char* name;
  std::vector<const char*> strings;  // one reference each
  std::string table;                 // the emitted bytes
};

TEST(ElfStrtab, MergeCases) {
  // "ab" and "cb" end alike but neither is a tail of the other, so both are stored; "a" and "ba"
  // both fit inside "cba"; "ab" is only a prefix of "abc", which a tail merge cannot use; "\xff"
  // is kept as the tail of "a\xff"; the last two rows leave just the leading NUL.
  const merge_case cases[] = {
      {"same last char, same length", {"ab", "cb"}, std::string("\0ab\0cb\0", 7)},
      {"tail of several", {"d", "abcd", "xcd", "zd"}, std::string("\0abcd\0xcd\0zd\0", 13)},
      {"chain of tails, shortest first", {"a", "ba", "cba"}, std::string("\0cba\0", 5)},
      {"prefix is no tail", {"ab", "abc"}, std::string("\0ab\0abc\0", 8)},
      {"high bytes compare unsigned", {"\xff", "a\xff", "\x01"}, std::string("\0a\xff\0\x01\0", 6)},
      {"only the empty string", {""}, std::string("\0", 1)},
      {"no strings", {}, std::string("\0", 1)},
  };
  for (const merge_case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh counter and table per row, so a report or entry from one row cannot leak into the
    // next.
    assertion_counter asserts;
    table_holder h;
    std::vector<int64_t> idx;
    for (const char* s : c.strings) idx.push_back(elf_strtab_add(h.t, s, true));
    elf_strtab_finalize(h.t);
    EXPECT_EQ(elf_strtab_size(h.t), c.table.size());
    std::string bytes;
    std::vector<uint64_t> offsets;
    // Offsets are taken before emitting, consuming the one reference each string has; in the
    // empty-string row the index is 0 and its offset 0 points at the leading NUL.
    for (int64_t i : idx) offsets.push_back(elf_strtab_offset(h.t, i));
    bytes = emit(h.t);
    EXPECT_EQ(bytes, c.table);
    for (size_t k = 0; k < idx.size(); k++) {
      // Guards the pointer arithmetic below; STREQ then reads up to the first NUL, so it also
      // proves the string ends where its tail's terminator sits.
      ASSERT_LT(offsets[k], bytes.size());
      EXPECT_STREQ(bytes.c_str() + offsets[k], c.strings[k]);
    }
    EXPECT_EQ(asserts.count(), 0);
  }
}

TEST(ElfStrtab, WithdrawnStringsTakeNoSpace) {
  assertion_counter asserts;
  table_holder h;
  elf_strtab* t = h.t;
  int64_t a = elf_strtab_add(t, "local_only", true);
  int64_t b = elf_strtab_add(t, "exported", true);
  int64_t c = elf_strtab_add(t, "ported", true);  // would merge into "exported"
  elf_strtab_delref(t, a);
  elf_strtab_delref(t, b);
  elf_strtab_finalize(t);
  // With "local_only" and "exported" withdrawn before finalization, "ported" has nothing to merge
  // into and stands alone: NUL + "ported" + NUL = 8 bytes.
  EXPECT_EQ(elf_strtab_size(t), 8u);
  // Withdrawn strings get no place, so str answers null for them.
  EXPECT_EQ(elf_strtab_str(t, a, nullptr), nullptr);
  EXPECT_EQ(elf_strtab_str(t, b, nullptr), nullptr);
  // This lookup consumes the single reference of "ported", so the emission that follows reports
  // nothing.
  EXPECT_EQ(elf_strtab_offset(t, c), 1u);
  EXPECT_EQ(emit(t), std::string("\0ported\0", 8));
  EXPECT_EQ(asserts.count(), 0);

  // Clearing every reference leaves the lone NUL.
  table_holder h2;
  elf_strtab_add(h2.t, "one", true);
  elf_strtab_add(h2.t, "two", true);
  elf_strtab_clear_refs(h2.t);
  elf_strtab_finalize(h2.t);
  EXPECT_EQ(elf_strtab_size(h2.t), 1u);
  EXPECT_EQ(emit(h2.t), std::string("\0", 1));
  EXPECT_EQ(asserts.count(), 0);
}

TEST(ElfStrtab, RestoreRollsBackAnAsNeededLibrary) {
  assertion_counter asserts;
  table_holder h;
  elf_strtab* t = h.t;
  ASSERT_EQ(elf_strtab_add(t, "libc.so.6", true), 1);
  ASSERT_EQ(elf_strtab_add(t, "puts", true), 2);
  // The snapshot records two entries, each with one reference.
  elf_strtab_snapshot* s = elf_strtab_save(t);
  ASSERT_NE(s, nullptr);

  // The library adds its name and a symbol, and references an existing one.
  ASSERT_EQ(elf_strtab_add(t, "libm.so.6", true), 3);
  ASSERT_EQ(elf_strtab_add(t, "cos", true), 4);
  ASSERT_EQ(elf_strtab_add(t, "puts", true), 2);
  // Since the snapshot: two new entries, a second reference on "puts", and the only reference of
  // "libc.so.6" dropped.
  elf_strtab_delref(t, 1);
  // Rolling back undoes all four changes: the count returns to 3 and both old strings are back to
  // one reference, the dropped one included.
  elf_strtab_restore(t, s);
  EXPECT_EQ(elf_strtab_count(t), 3u);
  EXPECT_EQ(elf_strtab_refcount(t, 1), 1u);
  EXPECT_EQ(elf_strtab_refcount(t, 2), 1u);

  // Names forgotten by the rollback register again at the end, afresh.
  ASSERT_EQ(elf_strtab_add(t, "sin", true), 3);
  ASSERT_EQ(elf_strtab_add(t, "libm.so.6", true), 4);
  EXPECT_EQ(elf_strtab_refcount(t, 4), 1u);
  // The test still owns the snapshot after restoring and frees it here.
  elf_strtab_snapshot_free(s);

  elf_strtab_finalize(t);
  std::map<int64_t, uint64_t> off;
  consume_all(t, &off);
  std::string bytes = emit(t);
  // Emission follows index order: 1 + 10 + 5 + 4 + 10 = 30 bytes, with nothing left of the
  // rolled-back "cos".
  EXPECT_EQ(bytes, std::string("\0libc.so.6\0puts\0sin\0libm.so.6\0", 30));
  EXPECT_STREQ(bytes.c_str() + off[4], "libm.so.6");
  EXPECT_EQ(bytes.find("cos"), std::string::npos);
  EXPECT_EQ(asserts.count(), 0);

  // Restoring to no snapshot forgets everything.
  table_holder h2;
  elf_strtab_add(h2.t, "x", true);
  // A null snapshot rolls back to the fresh state with only index 0, after which "x" registers
  // again as index 1 with one reference.
  elf_strtab_restore(h2.t, nullptr);
  EXPECT_EQ(elf_strtab_count(h2.t), 1u);
  EXPECT_EQ(elf_strtab_add(h2.t, "x", true), 1);
  EXPECT_EQ(elf_strtab_refcount(h2.t, 1), 1u);
  EXPECT_EQ(asserts.count(), 0);
}

TEST(ElfStrtab, RestoreToALaterSnapshotIsRefused) {
  assertion_counter asserts;
  table_holder h;
  elf_strtab_add(h.t, "a", true);
  elf_strtab_add(h.t, "b", true);
  elf_strtab_snapshot* s = elf_strtab_save(h.t);
  elf_strtab_restore(h.t, nullptr);
  // The snapshot holds three entries but the table now has one; restoring it would grow the table,
  // so it is reported once and the count stays at 1.
  elf_strtab_restore(h.t, s);
  EXPECT_EQ(asserts.count(), 1);
  EXPECT_EQ(elf_strtab_count(h.t), 1u);
  elf_strtab_snapshot_free(s);
}

TEST(ElfStrtab, IndexArrayGrows) {
  table_holder h;
  std::vector<std::string> names;
  for (int i = 0; i < 300; i++) names.push_back("sym" + std::to_string(i));
  // With copy=false the table keeps pointers into the name strings; they are taken only after
  // every push_back has finished, so no vector reallocation can move the buffers the table points
  // at.
  for (int i = 0; i < 300; i++) ASSERT_EQ(elf_strtab_add(h.t, names[i].c_str(), false), i + 1);
  EXPECT_EQ(elf_strtab_count(h.t), 301u);
  // 301 entries need more room than a fresh table, so the index array must have grown.
  EXPECT_GE(h.t->capacity, 301u);
  // A second pass finds every name at its first index, showing that lookup still works after the
  // growth.
  for (int i = 0; i < 300; i++) ASSERT_EQ(elf_strtab_add(h.t, names[i].c_str(), false), i + 1);
}

TEST(ElfStrtab, OrderOfOperationsIsChecked) {
  {
    // Emitting before every reference was consumed.
    assertion_counter asserts;
    table_holder h;
    int64_t a = elf_strtab_add(h.t, "alpha", true);
    elf_strtab_add(h.t, "beta", true);
    elf_strtab_finalize(h.t);
    // Only alpha's reference is consumed; beta's remains, and the emission still writes both
    // strings but reports once.
    elf_strtab_offset(h.t, a);
    EXPECT_EQ(emit(h.t), std::string("\0alpha\0beta\0", 12));
    EXPECT_EQ(asserts.count(), 1);
  }
  {
    // Work after finalization: adding, counting, restoring, consuming too often.
    assertion_counter asserts;
    table_holder h;
    int64_t a = elf_strtab_add(h.t, "alpha", true);
    elf_strtab_add(h.t, "dropped", true);
    // "dropped" is withdrawn before the snapshot and finalization, so it gets no place.
    elf_strtab_delref(h.t, 2);
    elf_strtab_snapshot* s = elf_strtab_save(h.t);
    elf_strtab_finalize(h.t);
    // Adding after finalization is refused with -1 and reported, while the empty string still maps
    // to 0 without a report; the four reports are this add, the addref, the delref and the
    // restore.
    EXPECT_EQ(elf_strtab_add(h.t, "late", true), -1);
    EXPECT_EQ(elf_strtab_add(h.t, "", true), 0);
    elf_strtab_addref(h.t, a);
    elf_strtab_delref(h.t, a);
    elf_strtab_restore(h.t, s);
    EXPECT_EQ(asserts.count(), 4);
    // alpha still has its single reference because the addref and delref after finalization were
    // refused; the first lookup consumes it, so the second is reported while still answering 1.
    EXPECT_EQ(elf_strtab_offset(h.t, a), 1u);
    EXPECT_EQ(elf_strtab_offset(h.t, a), 1u);  // one lookup too many
    // The withdrawn index and the out-of-range 9 each answer 0 and are reported, bringing the
    // total to seven.
    EXPECT_EQ(elf_strtab_offset(h.t, 2), 0u);  // dropped: no place
    EXPECT_EQ(elf_strtab_offset(h.t, 9), 0u);
    EXPECT_EQ(asserts.count(), 7);
    // Every live reference has been consumed by now, so emitting adds no report.
    EXPECT_EQ(emit(h.t), std::string("\0alpha\0", 7));
    EXPECT_EQ(asserts.count(), 7);
    elf_strtab_snapshot_free(s);
  }
  {
    // Offsets before finalization.
    assertion_counter asserts;
    table_holder h;
    int64_t a = elf_strtab_add(h.t, "alpha", true);
    // Before finalization no offsets exist: the lookup answers 0, is reported and consumes
    // nothing, as the unchanged count shows; str answers null without a report.
    EXPECT_EQ(elf_strtab_offset(h.t, a), 0u);
    EXPECT_EQ(elf_strtab_refcount(h.t, a), 1u);
    EXPECT_EQ(elf_strtab_str(h.t, a, nullptr), nullptr);
    EXPECT_EQ(asserts.count(), 1);
  }
}

// Lets the first `budget` bytes through, then writes nothing.
uint64_t write_budget = 0;
int64_t budget_write(quib* file, const void* buffer, uint64_t count) {
  // Passes at most write_budget bytes on and lowers the budget by as much; with budget 3 a 6-byte
  // request writes 3 and every later request writes 0, so the emitter sees a short count.
  uint64_t n = count < write_budget ? count : write_budget;
  write_budget -= n;
  return quib_memory_io_ops.write(file, buffer, n);
}

TEST(ElfStrtab, EmissionMatchesTheOffsetsAcrossLargeTables) {
  // Many short strings, tails among them, and strings longer than anything a
  // writer would hold back: every string lies at its offset, each byte written once.
  assertion_counter asserts;
  table_holder h;
  std::vector<std::string> texts;
  // Multiples of 37 give 30000 distinct names, two in three of them ending in "_x", so many names
  // end alike.
  for (int i = 0; i < 30000; i++) texts.push_back("name_" + std::to_string(i * 37) + (i % 3 ? "_x" : ""));
  texts.push_back(std::string(100000, 'L') + "tail");
  // "tail" must land inside the long string, on its last four bytes before the NUL.
  texts.push_back("tail");
  texts.push_back(std::string(70000, 'M'));
  for (int i = 0; i < 100; i++) texts.push_back("after_" + std::to_string(i));
  std::vector<int64_t> indexes;
  for (const std::string& text : texts) indexes.push_back(elf_strtab_add(h.t, text.c_str(), true));
  elf_strtab_finalize(h.t);
  // The expected image starts as all NULs of the finalized size; writing each string at its offset
  // leaves terminators and untouched bytes as NUL.
  std::string expected(elf_strtab_size(h.t), '\0');
  for (size_t i = 0; i < texts.size(); i++) {
    uint64_t offset = 0;
    // str hands back the offset without consuming a reference, so consume_all is still needed
    // before emitting.
    ASSERT_STREQ(elf_strtab_str(h.t, indexes[i], &offset), texts[i].c_str());
    // Checks that the string and its terminator fit, so replace never grows the image.
    ASSERT_LE(offset + texts[i].size() + 1, expected.size());
    expected.replace(offset, texts[i].size(), texts[i]);
  }
  consume_all(h.t);
  EXPECT_EQ(emit(h.t), expected);
  EXPECT_EQ(asserts.count(), 0);
}

TEST(ElfStrtab, ShortWriteFails) {
  table_holder h;
  elf_strtab_add(h.t, "alpha", true);
  elf_strtab_add(h.t, "beta", true);
  elf_strtab_finalize(h.t);
  consume_all(h.t);
  // The table is NUL + "alpha" + NUL + "beta" + NUL = 12 bytes, so every budget here, 11 at most,
  // cuts the emission short and emit must return false.
  for (uint64_t budget : {0u, 3u, 7u, 11u}) {
    SCOPED_TRACE(budget);
    quib* f = _quib_new_object();
    ASSERT_TRUE(quib_to_memory_writable(f));
    f->direction = QUIB_DIR_WRITE;
    // A local copy of the memory operations with only write swapped, so the rest still work on the
    // memory buffer.
    quib_io_ops ops = quib_memory_io_ops;
    ops.write = budget_write;
    f->io_ops = &ops;
    write_budget = budget;
    EXPECT_FALSE(elf_strtab_emit(f, h.t));
    // The standard operations go back before closing, so the close neither uses the budgeted write
    // nor keeps a pointer to the loop's local copy.
    f->io_ops = &quib_memory_io_ops;
    quib_close_without_writing(f);
  }
  // Resets the library's error code so later tests do not start with whatever these failed writes
  // left.
  quib_set_error(QUIB_ERR_NONE);
}

TEST(ElfStrtab, SuffixCompare) {
  auto entry = [](const char* s) {
    // Only string and length are set; every other field stays zeroed.
    elf_strtab_entry e{};
    e.string = s;
    e.length = static_cast<int32_t>(strlen(s));
    return e;
  };
  struct row {
    const char *a, *b;
    int sign;
  } rows[] = {
      {"d", "bcd", -1}, {"bcd", "d", 1}, {"ab", "cb", -1}, {"za", "ab", -1}, {"\x80", "a", 1}, {"xyz", "xyz", 0},
  };
  // Rows read from the last byte backwards: "d" sorts before "bcd" that ends with it, "ab" before
  // "cb" as 'a' < 'c' after the shared 'b', "za" before "ab" as the last bytes decide, and "\x80"
  // after "a" because bytes compare unsigned.
  for (const row& r : rows) {
    elf_strtab_entry a = entry(r.a), b = entry(r.b);
    int c = elf_strtab_suffix_compare(&a, &b);
    // Reduces the result to -1, 0 or 1, since only its sign is checked.
    EXPECT_EQ((c > 0) - (c < 0), r.sign) << r.a << " vs " << r.b;
  }
}

// A brute-force model of the table: which strings are live, and where a
// correct layout must put them.
struct model {
  // Index 0 holds the empty string with zero references, matching the table's reserved index.
  std::vector<std::string> by_index{""};
  std::map<std::string, int64_t> index_of;
  std::vector<uint32_t> refs{0};

  // Mirrors elf_strtab_add: the empty string maps to 0 with no count change, a new string gets the
  // next index, and every other add raises the count by one.
  int64_t add(const std::string& s) {
    if (s.empty()) return 0;
    auto it = index_of.find(s);
    if (it == index_of.end()) {
      it = index_of.emplace(s, static_cast<int64_t>(by_index.size())).first;
      by_index.push_back(s);
      refs.push_back(0);
    }
    refs[it->second]++;
    return it->second;
  }
  struct snapshot {
    size_t count;
    std::vector<uint32_t> refs;
  };
  // A snapshot keeps the entry count and a full copy of the reference counts.
  snapshot save() const { return {by_index.size(), refs}; }
  // Names past the saved count leave the map so a later add treats them as new; the surviving
  // entries get their saved counts back.
  void restore(const snapshot& s) {
    for (size_t i = s.count; i < by_index.size(); i++) index_of.erase(by_index[i]);
    by_index.resize(s.count);
    refs.assign(s.refs.begin(), s.refs.begin() + static_cast<long>(s.count));
  }
};

TEST(ElfStrtab, LargeRandomTableMatchesModel) {
  for (uint32_t seed : {1u, 2u, 3u}) {
    SCOPED_TRACE(seed);
    assertion_counter asserts;
    std::mt19937 rng(seed);
    // The third table is sized up front; the later two also take strings with
    // their hashes, as a link table hands them over (without a copy).
    table_holder h(seed == 3 ? elf_strtab_create_for(50000) : elf_strtab_create());
    elf_strtab* t = h.t;
    // Hashed adds take no copy, so their texts live in this deque; appending to a deque leaves
    // existing elements in place, so earlier pointers stay valid.
    std::deque<std::string> kept;
    model m;
    // A small alphabet and short strings give many shared entries and tails.
    auto random_string = [&rng]() {
      // Length 0 sends the empty string to index 0, checking that path too.
      std::uniform_int_distribution<int> len(0, 9), ch(0, 3);
      std::string s;
      for (int n = len(rng); n > 0; n--) s += "ab\xe9z"[ch(rng)];
      return s;
    };
    std::vector<model::snapshot> model_snaps;
    std::vector<elf_strtab_snapshot*> snaps;
    // Out of every 1000 draws: 700 add, 150 delref, 100 addref, 10 save, 2 restore, and the last
    // 38 do nothing; the delref and addref branches need an entry besides index 0, the restore
    // branch a snapshot.
    std::uniform_int_distribution<int> op(0, 999);
    for (long step = 0, steps = ektest::scaled(70000); step < steps; step++) {
      int o = op(rng);
      if (o < 700) {
        std::string s = random_string();
        // Seed 1 never uses the hashed add; seeds 2 and 3 use it for odd draws, with hash and
        // check computed from the same text.
        if (seed != 1 && o % 2) {
          const char* text = kept.emplace_back(s).c_str();
          ASSERT_EQ(elf_strtab_add_hashed(t, text, quib_hash_string(text), quib_hash_check(text)), m.add(s)) << s;
        } else {
          ASSERT_EQ(elf_strtab_add(t, s.c_str(), true), m.add(s)) << s;
        }
      } else if (o < 850 && m.by_index.size() > 1) {
        int64_t i = std::uniform_int_distribution<int64_t>(1, static_cast<int64_t>(m.by_index.size()) - 1)(rng);
        // Only referenced entries are released, so the table is never asked to go below zero and
        // no report is expected.
        if (m.refs[i]) {
          elf_strtab_delref(t, i);
          m.refs[i]--;
        }
      } else if (o < 950 && m.by_index.size() > 1) {
        int64_t i = std::uniform_int_distribution<int64_t>(1, static_cast<int64_t>(m.by_index.size()) - 1)(rng);
        // An addref may revive a withdrawn string, bringing it back into the layout.
        elf_strtab_addref(t, i);
        m.refs[i]++;
      } else if (o < 960) {
        snaps.push_back(elf_strtab_save(t));
        model_snaps.push_back(m.save());
      } else if (!snaps.empty() && o < 962) {
        // Roll back to one of the latest snapshots, forgetting the later ones.
        size_t back = std::uniform_int_distribution<size_t>(1, 3)(rng);
        // back picks one of the last three snapshots: with 5 snapshots and back 2, k is 3; with
        // fewer snapshots than back, k is 0, the oldest.
        size_t k = snaps.size() > back ? snaps.size() - back : 0;
        elf_strtab_restore(t, snaps[k]);
        m.restore(model_snaps[k]);
        // The restored snapshot and every later one are freed and trimmed from both lists, keeping
        // table and model snapshots paired by position.
        for (size_t j = k; j < snaps.size(); j++) elf_strtab_snapshot_free(snaps[j]);
        snaps.resize(k);
        model_snaps.resize(k);
      }
    }
    for (elf_strtab_snapshot* s : snaps) elf_strtab_snapshot_free(s);
    // After the run, table and model must agree on the entry count and every reference count.
    ASSERT_EQ(elf_strtab_count(t), m.by_index.size());
    for (size_t i = 1; i < m.by_index.size(); i++)
      ASSERT_EQ(elf_strtab_refcount(t, static_cast<int64_t>(i)), m.refs[i]) << i;

    // The model's layout size: one NUL plus every live string that is not a
    // proper tail of another live string.
    std::set<std::string> live, tails;
    for (size_t i = 1; i < m.by_index.size(); i++)
      if (m.refs[i]) live.insert(m.by_index[i]);
    for (const std::string& s : live)
      for (size_t k = 1; k < s.size(); k++) tails.insert(s.substr(k));
    // merged counts live strings with no space of their own; dropped counts entries left with no
    // references.
    uint64_t expected_size = 1, merged = 0, dropped = 0;
    for (const std::string& s : live)
      if (!tails.count(s))
        expected_size += s.size() + 1;
      else
        merged++;
    for (size_t i = 1; i < m.by_index.size(); i++) dropped += m.refs[i] == 0;
    // The mix must exercise both tails and withdrawn strings.
    ASSERT_GT(merged, 100u);
    ASSERT_GT(dropped, 100u);

    elf_strtab_finalize(t);
    ASSERT_EQ(elf_strtab_size(t), expected_size);
    std::vector<uint64_t> offsets(m.by_index.size(), 0);
    for (size_t i = 1; i < m.by_index.size(); i++) {
      uint64_t str_off = 0;
      // str gives the text and offset without consuming; a withdrawn entry gets null.
      const char* s = elf_strtab_str(t, static_cast<int64_t>(i), &str_off);
      if (!m.refs[i]) {
        EXPECT_EQ(s, nullptr);
        continue;
      }
      ASSERT_NE(s, nullptr);
      EXPECT_EQ(s, m.by_index[i]);
      // Consumes every reference, keeping the last offset, which must equal the one str reported.
      for (uint32_t r = 0; r < m.refs[i]; r++) offsets[i] = elf_strtab_offset(t, static_cast<int64_t>(i));
      EXPECT_EQ(offsets[i], str_off);
    }
    std::string bytes = emit(t);
    ASSERT_EQ(bytes.size(), expected_size);
    ASSERT_EQ(bytes.front(), '\0');
    ASSERT_EQ(bytes.back(), '\0');
    for (size_t i = 1; i < m.by_index.size(); i++) {
      if (!m.refs[i]) continue;
      const std::string& s = m.by_index[i];
      ASSERT_LE(offsets[i] + s.size() + 1, bytes.size()) << s;
      // The comparison includes the terminator, so each string ends exactly where a stored text
      // ends.
      ASSERT_EQ(bytes.compare(offsets[i], s.size() + 1, s.c_str(), s.size() + 1), 0) << s;
    }
    // A dropped string that is no tail of a live one appears nowhere as a
    // NUL-terminated text, that is as a tail of a stored string.
    std::set<std::string> present;
    // Gathers every suffix of every NUL-terminated text after the leading NUL, the only forms in
    // which a string can be found by offset.
    for (size_t start = 1; start < bytes.size();) {
      size_t end = bytes.find('\0', start);
      for (size_t k = start; k < end; k++) present.insert(bytes.substr(k, end - k));
      start = end + 1;
    }
    for (size_t i = 1; i < m.by_index.size(); i++) {
      const std::string& s = m.by_index[i];
      // Live strings and tails of live strings may rightly appear, so only the others are checked.
      if (m.refs[i] || tails.count(s)) continue;
      EXPECT_EQ(present.count(s), 0u) << s;
    }
    EXPECT_EQ(asserts.count(), 0);
  }
}

}  // namespace
