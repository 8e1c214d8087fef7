// Build-id and package-metadata notes end to end: every --build-id style gives
// the note llvm-readelf -n expects, the sha1 id is stable across identical
// links and follows a changed input byte, and unrecognised styles or a
// discarded note only warn.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <string>

#include "testutil.h"

namespace {

const std::string ek = EK_BINARY;

void write_file(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// Prints the raw bytes of one section in hex.
const char section_bytes_script[] = R"(
import sys
from elftools.elf.elffile import ELFFile
with open(sys.argv[1], 'rb') as f:
    s = ELFFile(f).get_section_by_name(sys.argv[2])
    print(s.data().hex() if s is not None else 'none')
)";

class BuildId : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = ektest::scratch_dir("build_id");
    ASSERT_FALSE(dir.empty());
    write_file(dir + "/bytes.py", section_bytes_script);
    std::string examples = std::string(EK_SOURCE_DIR) + "/examples";
    auto r = in_dir(std::string(EK_LLVM_MC) + " -triple=sparc -filetype=obj '" + examples + "/crt0.s' -o start.o");
    ASSERT_EQ(r.status, 0) << r.output;
    r = in_dir("clang --target=sparc-unknown-linux-gnu -fintegrated-as -fno-pic -O2 -c '" + examples +
               "/hello.c' -o hello.o");
    ASSERT_EQ(r.status, 0) << r.output;
  }
  ektest::command_result in_dir(const std::string& command) { return ektest::run("cd '" + dir + "' && " + command); }
  // Links hello with the options and answers the build id llvm-readelf -n shows ("" when none).
  std::string link_and_read_id(const std::string& options, const std::string& out = "hello",
                               const std::string& inputs = "start.o hello.o") {
    auto r = in_dir(ek + " " + options + " -o " + out + " " + inputs);
    EXPECT_EQ(r.status, 0) << options << "\n" << r.output;
    last_link_output = r.output;
    r = in_dir(std::string(EK_LLVM_READELF) + " -n " + out);
    EXPECT_EQ(r.status, 0) << r.output;
    std::smatch m;
    static const std::regex id("Build ID: ([0-9a-f]+)");
    if (!std::regex_search(r.output, m, id)) return "";
    EXPECT_NE(r.output.find("GNU"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("NT_GNU_BUILD_ID"), std::string::npos) << r.output;
    return m[1];
  }
  std::string python(const std::string& args) {
    auto r = in_dir(std::string(EK_PYTHON) + " " + args);
    EXPECT_EQ(r.status, 0) << r.output;
    return r.output.substr(0, r.output.find('\n'));
  }
  std::string dir;
  std::string last_link_output;
};

TEST_F(BuildId, EachStyleGivesItsNote) {
  struct {
    const char* option;
    size_t hex_digits;
    const char* exact;  // the identifier itself when the style fixes it
  } cases[] = {
      {"--build-id", 40, nullptr},      {"--build-id=sha1", 40, nullptr},       {"--build-id=md5", 32, nullptr},
      {"--build-id=uuid", 32, nullptr}, {"--build-id=0x01:23-45", 6, "012345"}, {"--build-id=0xAbCd::eF", 6, "abcdef"},
  };
  for (auto& c : cases) {
    std::string id = link_and_read_id(c.option);
    EXPECT_EQ(id.size(), c.hex_digits) << c.option;
    if (c.exact) {
      EXPECT_EQ(id, c.exact) << c.option;
    }
    EXPECT_EQ(last_link_output, "") << c.option;
    std::string bytes = python("bytes.py hello .note.gnu.build-id");
    // The descriptor is padded to a multiple of 4 bytes.
    EXPECT_EQ(bytes.size(), 2 * (16 + (c.hex_digits / 2 + 3) / 4 * 4)) << c.option;
    EXPECT_EQ(bytes.substr(8, 8), c.hex_digits == 6    ? "00000003"
                                  : c.hex_digits == 32 ? "00000010"
                                                       : "00000014")
        << c.option;
    // namesz 4, descsz, type 3, "GNU"
    EXPECT_EQ(bytes.substr(0, 8), "00000004") << c.option;
    EXPECT_EQ(bytes.substr(16, 16), "00000003474e5500") << c.option;
  }
  auto r = in_dir(std::string(EK_QEMU_SPARC) + " ./hello");
  EXPECT_EQ(r.output, "Hello from SPARC, linked by ek\n");
}

TEST_F(BuildId, Sha1IsStableAndFollowsTheInput) {
  std::string first = link_and_read_id("--build-id=sha1", "one");
  std::string second = link_and_read_id("--build-id=sha1", "two");
  EXPECT_EQ(first, second);
  // One byte of the message changes.
  auto r = in_dir(std::string(EK_PYTHON) +
                  " -c \"d=open('hello.o','rb').read(); open('changed.o','wb').write(d.replace(b'Hello', b'Jello'))\"");
  ASSERT_EQ(r.status, 0) << r.output;
  std::string changed = link_and_read_id("--build-id=sha1", "three", "start.o changed.o");
  EXPECT_EQ(changed.size(), 40u);
  EXPECT_NE(changed, first);
}

// The digest covers every byte of the output, however large a section: two
// programs that differ only past the first 64 KiB of one section get
// different identifiers, and the links say nothing.
TEST_F(BuildId, BytesPastTheFirst64KiBOfASectionChangeTheId) {
  struct {
    const char* section;
    const char* flags;
  } cases[] = {{".text", "ax"}, {".rodata", "a"}, {".data", "aw"}, {".comment", ""}};
  for (auto [section, flags] : cases) {
    std::string ids[2];
    for (int which = 0; which < 2; which++) {
      std::string name = "big" + std::to_string(which);
      write_file(dir + "/" + name + ".s", std::string("  .section ") + section + ",\"" + flags + "\",@progbits\n" +
                                              "  .space 0x10008\n  .byte " + std::to_string(which + 1) +
                                              "\n  .section .note.GNU-stack,\"\",@progbits\n");
      auto r = in_dir(std::string(EK_LLVM_MC) + " -triple=sparc -filetype=obj " + name + ".s -o " + name + ".o");
      ASSERT_EQ(r.status, 0) << r.output;
      ids[which] = link_and_read_id("--build-id", name, "start.o hello.o " + name + ".o");
      EXPECT_EQ(last_link_output, "") << section;
    }
    EXPECT_EQ(ids[0].size(), 40u) << section;
    EXPECT_NE(ids[0], ids[1]) << section;
  }
}

TEST_F(BuildId, UuidDiffersEachLink) {
  std::string first = link_and_read_id("--build-id=uuid", "one");
  std::string second = link_and_read_id("--build-id=uuid", "two");
  ASSERT_EQ(first.size(), 32u);
  EXPECT_NE(first, second);
  EXPECT_EQ(first[12], '4');  // a random (version 4) UUID
}

TEST_F(BuildId, NoneAndUnrecognisedStylesGiveNoNote) {
  struct {
    const char* option;
    bool warns;
  } cases[] = {
      {"--build-id=none", false}, {"--build-id=MD5", true},   {"--build-id=0x", true},
      {"--build-id=0x123", true}, {"--build-id=0x1-2", true}, {"--build-id=sha256", true},
  };
  for (auto& c : cases) {
    EXPECT_EQ(link_and_read_id(c.option), "") << c.option;
    bool warned = last_link_output.find("warning: unrecognized --build-id style ignored") != std::string::npos;
    EXPECT_EQ(warned, c.warns) << c.option << "\n" << last_link_output;
    EXPECT_EQ(python("bytes.py hello .note.gnu.build-id"), "none") << c.option;
  }
}

// An input's own build-id note never reaches the output; only the link's does.
TEST_F(BuildId, InputNotesAreReplaced) {
  write_file(dir + "/note.s",
             "  .section .note.gnu.build-id,\"a\",@note\n  .word 4, 4, 3\n  .ascii \"GNU\\0\"\n  .word 0xdeadbeef\n");
  auto r = in_dir(std::string(EK_LLVM_MC) + " -triple=sparc -filetype=obj note.s -o note.o");
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(link_and_read_id("", "plain", "start.o hello.o note.o"), "");
  EXPECT_EQ(link_and_read_id("--build-id=0x77", "own", "start.o hello.o note.o"), "77");
}

TEST_F(BuildId, DiscardedNoteWarnsAndTheLinkSucceeds) {
  write_file(dir + "/discard.ld", "SECTIONS { /DISCARD/ : { *(.note.gnu.build-id) } } INSERT AFTER .text;\n");
  EXPECT_EQ(link_and_read_id("--build-id", "hello", "start.o hello.o -T discard.ld"), "");
  EXPECT_NE(last_link_output.find("warning: .note.gnu.build-id section discarded, --build-id ignored"),
            std::string::npos)
      << last_link_output;
}

TEST_F(BuildId, PackageMetadataNote) {
  struct {
    const char* text;
    const char* bytes;
    const char* readelf;  // the owner and data size llvm-readelf reports
  } cases[] = {
      // namesz 4, descsz (the text and its terminator, not the padding),
      // type 0xcafe1a7e, "FDO", the text and zero padding
      {"x", "0000000400000002cafe1a7e46444f0078000000", "FDO                  0x00000002"},
      {"abc", "0000000400000004cafe1a7e46444f0061626300", "FDO                  0x00000004"},
      {"abcd", "0000000400000005cafe1a7e46444f006162636400000000", "FDO                  0x00000005"},
  };
  for (auto& c : cases) {
    auto r = in_dir(ek + " --package-metadata=" + c.text + " -o pkg start.o hello.o");
    ASSERT_EQ(r.status, 0) << r.output;
    // No --build-id was asked for, so nothing is said about its style.
    EXPECT_EQ(r.output, "") << c.text;
    EXPECT_EQ(python("bytes.py pkg .note.package"), c.bytes) << c.text;
    r = in_dir(std::string(EK_LLVM_READELF) + " --notes pkg");
    EXPECT_NE(r.output.find(c.readelf), std::string::npos) << r.output;
  }
  auto r = in_dir(ek + " --package-metadata='{\"type\":\"deb\"}' --build-id -o both start.o hello.o");
  ASSERT_EQ(r.status, 0) << r.output;
  r = in_dir(std::string(EK_LLVM_READELF) + " -n both");
  EXPECT_NE(r.output.find("FDO"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("Build ID"), std::string::npos) << r.output;
  r = in_dir(std::string(EK_QEMU_SPARC) + " ./both");
  EXPECT_EQ(r.output, "Hello from SPARC, linked by ek\n");
}

}  // namespace
