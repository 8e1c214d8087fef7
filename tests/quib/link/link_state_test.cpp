// Two links in one process through the library: what the first link learnt
// stays with its own output and tables, so the second starts as a fresh
// process would.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quib/link/linker.h"
#include "quib/sparc/elfxx-sparc.h"
#include "tests/quib/elflink_scene.h"

using namespace elflinktest;

namespace {

const char* const text = "  .text\n  .globl f\nf: retl\n  nop\n";

// The reports of the library so far.
std::vector<std::string> reports(const scene& s) {
  std::vector<std::string> out;
  for (const std::string& c : s.calls())
    if (c.rfind("report ", 0) == 0) out.push_back(c);
  return out;
}

// A little-endian-flagged link, then a plain one: the second link's inputs
// are merged against its own output, not against the first link's byte order.
TEST(LinkState, SecondLinkDoesNotInheritTheFirstLinksByteOrder) {
  {
    scene s;
    std::string bytes = s.bytes_of("le", text);
    ASSERT_FALSE(bytes.empty());
    put32(bytes, 36, get32(bytes, 36) | EF_SPARC_LEDATA);
    quib* one = s.open_bytes("le1.o", bytes);
    quib* two = s.open_bytes("le2.o", bytes);
    ASSERT_TRUE(one && two);
    EXPECT_TRUE(quib_link_merge_private_data(s.output, one, &s.link));
    EXPECT_TRUE(quib_link_merge_private_data(s.output, two, &s.link));
    EXPECT_TRUE(reports(s).empty());
  }
  scene s;
  quib* plain = s.object("plain.o", text);
  ASSERT_NE(plain, nullptr);
  EXPECT_TRUE(quib_link_merge_private_data(s.output, plain, &s.link)) << quib_error_message(quib_error_code());
  EXPECT_TRUE(reports(s).empty());
  // Within the one link a file of the other byte order is still refused.
  std::string bytes = s.bytes_of("le", text);
  put32(bytes, 36, get32(bytes, 36) | EF_SPARC_LEDATA);
  quib* le = s.open_bytes("le.o", bytes);
  ASSERT_NE(le, nullptr);
  EXPECT_FALSE(quib_link_merge_private_data(s.output, le, &s.link));
  EXPECT_EQ(reports(s),
            (std::vector<std::string>{"report %pB: linking little endian files with big endian files | le.o"}));
}

}  // namespace
