// Tests of CTF string tables: resolving name references, interning atoms
// with provisional offsets, refs, pending refs, external strings, roll-back
// and the final sorted string section.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "ctf_test_util.h"

namespace {

class CtfStrings : public ::testing::Test {
 protected:
  void SetUp() override {
    d = ctftest::bare_dict();
    ASSERT_NE(d, nullptr);
  }
  void TearDown() override { ctftest::free_bare_dict(d); }
  std::string build(ctf_strs_writable* out = nullptr) {
    ctf_strs_writable t = ctf_strtab_build(d);
    std::string s = t.cts_strs ? std::string(t.cts_strs, t.cts_len) : std::string("<none>");
    if (out)
      *out = t;
    else
      free(t.cts_strs);
    return s;
  }
  ctf_dict* d = nullptr;
};

TEST_F(CtfStrings, SortedTableAndPatchedRefs) {
  uint32_t ref_b = 0, ref_a1 = 0, ref_a2 = 0;
  ctf_atom_add_ref(d, "b", &ref_b);
  ctf_atom_add_ref(d, "a", &ref_a1);
  ctf_atom_add_ref(d, "a", &ref_a2);
  ctf_atom_add(d, "never referenced");
  EXPECT_EQ(d->ctf_str_num_refs, 3u);
  EXPECT_EQ(build(), std::string("\0a\0b\0", 5));
  EXPECT_EQ(ref_b, 3u);
  EXPECT_EQ(ref_a1, 1u);
  EXPECT_EQ(ref_a2, 1u);
  EXPECT_EQ(d->ctf_str_prov_offset, 6u);
  EXPECT_EQ(d->ctf_prov_atoms->size(), 0u);
  ctf_atom_purge_refs(d);
  EXPECT_EQ(d->ctf_str_num_refs, 0u);
  // Without refs only the empty string is written.
  EXPECT_EQ(build(), std::string("\0", 1));
}

// The table is in strcmp order (bytes unsigned) also where strings share
// their first eight bytes, are prefixes of each other or hold high bytes.
TEST_F(CtfStrings, TableSortedLikeStrcmp) {
  const std::vector<std::string> strings = {"abcdefghij",   "abcdefgh",  "abcdefghi", "abcdefg", "abcdefgh\xff",
                                            "abcdefgh\x01", "\xe9t\xe9", "\x7f",      "Z",       "a",
                                            "abcdefgz",     "b"};
  std::vector<uint32_t> refs(strings.size());
  for (size_t i = 0; i < strings.size(); i++) ctf_atom_add_ref(d, strings[i].c_str(), &refs[i]);
  std::vector<std::string> sorted = strings;
  std::sort(sorted.begin(), sorted.end(),
            [](const std::string& a, const std::string& b) { return strcmp(a.c_str(), b.c_str()) < 0; });
  std::string expected(1, '\0');
  for (const std::string& str : sorted) expected += str + '\0';
  ctf_strs_writable t;
  ASSERT_EQ(build(&t), expected);
  for (size_t i = 0; i < strings.size(); i++) EXPECT_STREQ(t.cts_strs + refs[i], strings[i].c_str()) << i;
  free(t.cts_strs);
}

TEST_F(CtfStrings, ProvisionalOffsetsResolve) {
  uint32_t first = ctf_atom_add(d, "first");
  uint32_t second = ctf_atom_add(d, "second");
  EXPECT_EQ(ctf_atom_add(d, "first"), first);  // interned once
  EXPECT_EQ(second, first + 6);
  EXPECT_STREQ(ctf_name_raw(d, first), "first");
  EXPECT_STREQ(ctf_name_raw(d, second), "second");
  EXPECT_EQ(ctf_name_raw(d, second + 1), nullptr);
  EXPECT_STREQ(ctf_name_string(d, second + 100), "(?)");
}

TEST_F(CtfStrings, ExternalStringsTakeNoRoom) {
  uint32_t ref_ext = 0, ref_int = 0;
  ASSERT_EQ(ctf_atom_add_external(d, "printf", 0x40), 1);
  ctf_atom_add_ref(d, "printf", &ref_ext);
  ctf_atom_add_ref(d, "local", &ref_int);
  EXPECT_EQ(build(), std::string("\0local\0", 7));
  EXPECT_EQ(ref_ext, 0x80000040u);
  EXPECT_EQ(ref_int, 1u);
  EXPECT_STREQ(ctf_name_raw(d, 0x80000040u), "printf");
  ASSERT_NE(d->ctf_ext_strings, nullptr);  // kept: an external string was written
  ctf_atom_purge_refs(d);
  build();
  EXPECT_EQ(d->ctf_ext_strings, nullptr);  // no external string written this time
}

TEST_F(CtfStrings, ResolvingReferences) {
  static const char own[] = "\0own\0tail";  // "tail" has no NUL inside the length
  static const char ext[] = "\0elf";
  d->ctf_int_strtab = {own, sizeof own - 1};
  d->ctf_str_prov_offset = 0;
  EXPECT_STREQ(ctf_name_raw(d, 0), "");
  EXPECT_STREQ(ctf_name_raw(d, 1), "own");
  EXPECT_EQ(ctf_name_raw(d, 5), nullptr);
  EXPECT_EQ(ctf_name_raw(d, 200), nullptr);
  // External references with neither external strings nor an ELF table.
  EXPECT_EQ(ctf_name_raw(d, CTF_NAME_EXTERNAL | 1), nullptr);
  EXPECT_STREQ(ctf_name_string(d, CTF_NAME_EXTERNAL | 1), "(?)");
  d->ctf_ext_strtab = {ext, sizeof ext};
  EXPECT_STREQ(ctf_name_raw(d, CTF_NAME_EXTERNAL | 1), "elf");
  // An explicit table overrides the dict's own.
  static const char other[] = "\0\0other";
  ctf_strs explicit_table{other, sizeof other};
  EXPECT_STREQ(ctf_name_raw_in(d, 2, &explicit_table), "other");
}

TEST_F(CtfStrings, PendingRefsMoveAndBecomeRefs) {
  uint32_t buffer[2] = {};
  buffer[0] = ctf_atom_add_pending(d, "pending", &buffer[0]);
  auto* atom = static_cast<ctf_atom*>(ctf_dynhash_get(d->ctf_str_atoms, "pending"));
  ASSERT_NE(atom, nullptr);
  EXPECT_EQ(d->ctf_str_num_pending, 1u);
  EXPECT_EQ(atom->csa_pending, &buffer[0]);
  EXPECT_EQ(d->ctf_str_num_refs, 0u);
  // Only the location that made the atom is pending.
  uint32_t again = 0;
  EXPECT_EQ(ctf_atom_add_pending(d, "pending", &again), buffer[0]);
  EXPECT_EQ(d->ctf_str_num_pending, 1u);
  EXPECT_EQ(ctf_atom_move_pending(d, &buffer[0], 0), 0);
  EXPECT_EQ(atom->csa_pending, &buffer[0]);
  // A location moves with its contents, as those of a grown buffer do.
  buffer[1] = buffer[0];
  ASSERT_EQ(ctf_atom_move_pending(d, &buffer[1], sizeof(uint32_t)), 0);
  EXPECT_EQ(atom->csa_pending, &buffer[1]);
  EXPECT_EQ(d->ctf_str_num_pending, 1u);
  // A ref taken elsewhere leaves it pending; registering the location itself
  // as a ref does not.
  ctf_atom_add_ref_to_name(d, buffer[1], &again);
  EXPECT_EQ(d->ctf_str_num_pending, 1u);
  ctf_atom_remove_ref(d, "pending", &again);
  ctf_atom_add_ref(d, "pending", &buffer[1]);
  EXPECT_EQ(d->ctf_str_num_pending, 0u);
  EXPECT_EQ(atom->csa_pending, nullptr);
  EXPECT_EQ(d->ctf_str_num_refs, 1u);
  EXPECT_EQ(build(), std::string("\0pending\0", 9));
  EXPECT_EQ(buffer[1], 1u);

  ctf_atom_remove_ref(d, "pending", &buffer[1]);
  EXPECT_EQ(d->ctf_str_num_refs, 0u);
  EXPECT_EQ(build(), std::string("\0", 1));

  // Removing a pending location, or rolling its atom back, ends its pending.
  uint32_t gone = ctf_atom_add_pending(d, "gone", &gone);
  EXPECT_EQ(d->ctf_str_num_pending, 1u);
  ctf_atom_remove_ref(d, "gone", &gone);
  EXPECT_EQ(d->ctf_str_num_pending, 0u);
  d->ctf_snapshot_count = 5;
  uint32_t doomed = ctf_atom_add_pending(d, "doomed", &doomed);
  EXPECT_EQ(d->ctf_str_num_pending, 1u);
  ctf_atom_rollback(d, 4);
  EXPECT_EQ(d->ctf_str_num_pending, 0u);
}

TEST_F(CtfStrings, RollbackKeepsOlderAndExternalAtoms) {
  d->ctf_snapshot_count = 1;
  uint32_t old_offset = ctf_atom_add(d, "old");
  d->ctf_snapshot_count = 2;
  uint32_t young_offset = ctf_atom_add(d, "young");
  ctf_atom_add_external(d, "extern", 8);
  uint32_t ref = 0;
  ctf_atom_add_ref(d, "young", &ref);
  ctf_atom_rollback(d, 1);
  EXPECT_EQ(d->ctf_str_num_refs, 0u);
  EXPECT_EQ(ctf_dynhash_get(d->ctf_str_atoms, "young"), nullptr);
  EXPECT_EQ(ctf_name_raw(d, young_offset), nullptr);  // no dangling provisional entry
  EXPECT_NE(ctf_dynhash_get(d->ctf_str_atoms, "old"), nullptr);
  EXPECT_NE(ctf_dynhash_get(d->ctf_str_atoms, "extern"), nullptr);
  EXPECT_STREQ(ctf_name_raw(d, old_offset), "old");
}

// The table goes into the caller's room when it fits there to the byte, else
// into a buffer of its own; the room the dict promises always suffices.
TEST_F(CtfStrings, TableBuiltInRoomWhenItFits) {
  const std::string want("\0a\0bc\0", 6);
  struct row {
    long slack;  // room beyond the table's length
    bool in_room;
  };
  for (const row& r : {row{-1, false}, row{0, true}, row{5, true}}) {
    ctftest::free_bare_dict(d);
    d = ctftest::bare_dict();
    ASSERT_NE(d, nullptr);
    uint32_t ref_a = 0, ref_bc = 0;
    ctf_atom_add_ref(d, "bc", &ref_bc);
    ctf_atom_add_ref(d, "a", &ref_a);
    ctf_atom_add(d, "unreferenced");
    ASSERT_GE(ctf_strtab_room(d), want.size());
    std::vector<char> room(want.size() + 8, 'x');
    size_t len = static_cast<size_t>(static_cast<long>(want.size()) + r.slack);
    ctf_strs_writable t = ctf_strtab_build(d, room.data(), len);
    ASSERT_NE(t.cts_strs, nullptr);
    EXPECT_EQ(std::string(t.cts_strs, t.cts_len), want) << r.slack;
    EXPECT_EQ(t.cts_strs == room.data(), r.in_room) << r.slack;
    EXPECT_EQ(room[len], 'x') << r.slack;  // nothing written past the room
    EXPECT_EQ(ref_a, 1u);
    EXPECT_EQ(ref_bc, 3u);
    if (!r.in_room) free(t.cts_strs);
  }
}

TEST_F(CtfStrings, ReallocOnlyWithoutRefs) {
  void* buf = malloc(8);
  buf = ctf_realloc_unreferenced(d, buf, 64);
  ASSERT_NE(buf, nullptr);
  uint32_t ref = 0;
  ctf_atom_add_ref(d, "x", &ref);
  EXPECT_EQ(ctf_realloc_unreferenced(d, buf, 128), nullptr);
  free(buf);
}

TEST_F(CtfStrings, MissingEmptyStringIsAnInternalError) {
  ctf_dynhash_drop(d->ctf_str_atoms, "");
  ctf_strs_writable t{};
  EXPECT_EQ(build(&t), "<none>");
  EXPECT_EQ(t.cts_strs, nullptr);
  EXPECT_EQ(ctf_last_error(d), CTF_ERR_INTERNAL);
  auto q = ctftest::drain(d);
  ASSERT_EQ(q.size(), 1u);
  EXPECT_EQ(q[0].text, "null string not found in strtab");
}

}  // namespace
