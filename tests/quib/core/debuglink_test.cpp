// Separate debug files: the CRC-32, the build-id path, the candidate places
// searched for a debug link, reading .gnu_debuglink and a short (16-byte)
// build-id note from an assembled object, and finding the file by its CRC.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "testutil.h"

#include "quib/core/debuglink.h"
#include "quib/core/quib.h"
#include "quib/core/section.h"

namespace {

std::vector<std::string>& candidates() {
  static std::vector<std::string> c;
  return c;
}
bool record_candidate(const char* path, void*) {
  candidates().push_back(path);
  return false;
}
char* fixed_name(quib*, void* name) { return strdup(static_cast<const char*>(name)); }

TEST(DebugLink, CrcAndCandidates) {
  EXPECT_EQ(quib_crc32(0, reinterpret_cast<const uint8_t*>("abc"), 3), 0x352441c2u);
  // Continuing a CRC over a second piece gives the CRC of the whole.
  uint32_t part = quib_crc32(0, reinterpret_cast<const uint8_t*>("a"), 1);
  EXPECT_EQ(quib_crc32(part, reinterpret_cast<const uint8_t*>("bc"), 2), 0x352441c2u);

  quib* f = _quib_new_object();
  ASSERT_NE(f, nullptr);
  quib_file_name_set(f, "/a/b/prog");
  candidates().clear();
  char name[] = "prog.debug";
  EXPECT_EQ(_quib_debug_file_search(f, nullptr, true, fixed_name, record_candidate, name), nullptr);
  const std::vector<std::string> want = {"/a/b/prog.debug", "/a/b/.debug/prog.debug", "/usr/lib/debug/a/b/prog.debug",
                                         "/usr/lib/debug/usr/a/b/prog.debug", "./a/b/prog.debug"};
  EXPECT_EQ(candidates(), want);
  quib_close_without_writing(f);
}

TEST(DebugLink, SectionsOfAnObject) {
  std::string dir = ektest::scratch_dir("debuglink");
  ASSERT_FALSE(dir.empty());
  std::ofstream(dir + "/prog.debug") << "abc";
  std::ofstream(dir + "/in.s") << ".section .gnu_debuglink,\"\",@progbits\n.asciz \"prog.debug\"\n.p2align 2\n"
                                  ".long 0x352441c2\n"
                                  ".section .note.gnu.build-id,\"a\",@note\n.long 4\n.long 16\n.long 3\n"
                                  ".asciz \"GNU\"\n.long 0x12ab0000, 1, 2, 3\n";
  ektest::command_result r = ektest::run("llvm-mc -triple=sparc -filetype=obj " + dir + "/in.s -o " + dir + "/prog");
  ASSERT_EQ(r.status, 0) << r.output;
  quib* f = quib_open_for_reading((dir + "/prog").c_str(), nullptr);
  ASSERT_NE(f, nullptr);
  ASSERT_TRUE(quib_format_check(f, QUIB_FORMAT_OBJECT));
  uint32_t crc = 0;
  char* link = quib_read_debuglink(f, &crc);
  ASSERT_NE(link, nullptr);
  EXPECT_STREQ(link, "prog.debug");
  EXPECT_EQ(crc, 0x352441c2u);
  free(link);
  // The 16-byte id is a valid build id.
  const quib_build_id* id = nullptr;
  char* path = _quib_build_id_path(f, &id);
  ASSERT_NE(path, nullptr);
  EXPECT_STREQ(path, ".build-id/12/ab0000000000010000000200000003.debug");
  ASSERT_NE(id, nullptr);
  EXPECT_EQ(id->size, 16u);
  free(path);
  // The debug file sits beside the program and its CRC matches.
  char* found = quib_debug_file_by_link(f, nullptr);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(std::string(found), dir + "/prog.debug");
  free(found);
  quib_close_without_writing(f);
  (void)!system(("rm -rf '" + dir + "'").c_str());
}

}  // namespace
