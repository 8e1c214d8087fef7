// Tests of the deduplicator's records of input types: the low and high
// ranges, and the records an input reads in place from the template's
// input for the types it replays.
#include <gtest/gtest.h>

#include "dorvel/ctf-dedup.h"

namespace {

ctf_dedup_type record(uint32_t hash, uint32_t name) {
  ctf_dedup_type r{};
  r.hash = hash;
  r.name = name;
  r.described = 1;
  return r;
}

// A template input with records 0 to 5 and an input that shares its types 1
// to 3 and has its own 4 and 5.
struct shared_inputs {
  ctf_dedup_input_types tmpl, input;
  shared_inputs() {
    tmpl.low.resize(6);
    for (uint32_t t = 1; t < 6; t++) tmpl.low[t] = record(100 + t, t);
    input.shared = &tmpl;
    input.shared_count = 3;
    input.low_base = 4;
    input.low.resize(2);
    input.at(4) = record(204, 4);
    input.at(5) = record(205, 5);
  }
};

TEST(CtfDedupTypes, SharedRecordsReadInPlace) {
  shared_inputs s;
  struct row {
    ctf_id_t type;
    uint32_t hash;  // 0: no record
    bool in_template;
  };
  for (const row& r : {row{0, 0, false}, row{1, 101, true}, row{3, 103, true}, row{4, 204, false}, row{5, 205, false},
                       row{6, 0, false}}) {
    const ctf_dedup_type* found = s.input.find(r.type);
    if (!r.hash) {
      EXPECT_EQ(found, nullptr) << r.type;
      continue;
    }
    ASSERT_NE(found, nullptr) << r.type;
    EXPECT_EQ(found->hash, r.hash) << r.type;
    EXPECT_EQ(found == &s.tmpl.low[r.type], r.in_template) << r.type;
  }
}

// Making a record among the shared ones (or type 0's) first copies them all
// in: the template's stay as they were.
TEST(CtfDedupTypes, MakingASharedRecordCopiesThemIn) {
  for (ctf_id_t type : {ctf_id_t{0}, ctf_id_t{2}}) {
    shared_inputs s;
    s.input.at(type).hash = 999;
    EXPECT_EQ(s.input.shared_count, 0u);
    EXPECT_EQ(s.input.low_base, 0u);
    EXPECT_EQ(s.input.low.size(), 6u);
    for (uint32_t t = 1; t < 6; t++) {
      const ctf_dedup_type* found = s.input.find(t);
      ASSERT_NE(found, nullptr);
      EXPECT_NE(found, &s.tmpl.low[t]);
      EXPECT_EQ(found->hash, t == type ? 999u : t <= 3 ? 100 + t : 200 + t) << t;
      EXPECT_EQ(found->name, t);
      EXPECT_EQ(s.tmpl.low[t].hash, 100 + t);
    }
    // Beyond the end the range grows.
    s.input.at(9).hash = 7;
    EXPECT_EQ(s.input.find(9)->hash, 7u);
  }
}

TEST(CtfDedupTypes, ChildRangesStaySeparate) {
  ctf_dedup_input_types child;
  child.high_base = 0x80000000u;
  child.low.resize(3);
  child.high.resize(2);
  child.at(2) = record(12, 1);
  child.at(0x80000001u) = record(21, 2);
  EXPECT_EQ(child.find(2)->hash, 12u);
  EXPECT_EQ(child.find(0x80000001u)->hash, 21u);
  EXPECT_FALSE(child.find(0x80000000u)->described);
  EXPECT_EQ(child.find(0x80000002u), nullptr);
  EXPECT_EQ(child.find(3), nullptr);
  child.at(0x80000005u).hash = 25;
  EXPECT_EQ(child.find(0x80000005u)->hash, 25u);
  EXPECT_EQ(child.find(2)->hash, 12u);
}

}  // namespace
