// SPARC machines and headers: the machine an input's header and capability
// words name, recognition of a file by it, merging inputs' machines and
// byte-order flags into the output, and e_machine and e_flags of the output.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "quib/core/arch.h"
#include "quib/core/link-context.h"
#include "quib/sparc/elfxx-sparc.h"
#include "tests/quib/elf_fakes.h"
#include "tests/quib/quib_fakes.h"
#include "testutil.h"

namespace {

using quibtest::capture_messages;
using quibtest::captured_messages;

// Each case gives an input's e_machine, e_flags and two capability words, and the machine number
// sparc_machine_of_header should return for them, with 0 meaning no machine is named. For EM_SPARC
// only EF_SPARC_LEDATA matters and gives 6; otherwise the answer is 1. For EM_SPARC32PLUS a
// capability bit alone can name the machine, as {0, 0x80} gives 11, and a hwcaps2 bit can raise
// the answer further, as 0x20000 gives 21 where hwcaps alone gives 19.
TEST(SparcMachine, HeaderAndCapabilitiesNameTheMachine) {
  struct {
    uint32_t e_machine, e_flags, hwcaps, hwcaps2, want;
  } cases[] = {
      {EM_SPARC, 0, 0, 0, 1},
      {EM_SPARC, EF_SPARC_LEDATA, 0, 0, 6},
      {EM_SPARC, 0x300, 0x80, 0x20000, 1},  // only the byte-order flag counts for plain SPARC
      {EM_SPARC32PLUS, 0x300, 0, 0, 5},
      {EM_SPARC32PLUS, 0x300, 0x80, 0, 11},
      {EM_SPARC32PLUS, 0, 0x80, 0, 11},
      {EM_SPARC32PLUS, 0x100, 0, 0, 4},
      {EM_SPARC32PLUS, 0x800, 0, 0, 9},
      {EM_SPARC32PLUS, 0xb00, 0, 0, 9},
      {EM_SPARC32PLUS, 0x300, 0x100, 0, 13},
      {EM_SPARC32PLUS, 0x300, 0x400, 0, 13},
      {EM_SPARC32PLUS, 0x300, 0x800, 0, 13},
      {EM_SPARC32PLUS, 0x300, 0x20000, 0, 15},
      {EM_SPARC32PLUS, 0x300, 0x20000000, 0x0, 15},
      {EM_SPARC32PLUS, 0x300, 0x4000, 0, 17},
      {EM_SPARC32PLUS, 0x300, 0xffffffff, 0x8, 19},
      {EM_SPARC32PLUS, 0x300, 0xffffffff, 0x20000, 21},
      {EM_SPARC32PLUS, 0x300, 0, 0x1000000, 21},
      {EM_SPARC32PLUS, 0, 0, 0, 0},
      {EM_SPARC32PLUS, EF_SPARC_LEDATA | EF_SPARC_HAL_R1, 0x200, 0x7, 0},  // no bit that names a machine
  };
  // The failure text shows e_machine in decimal, since std::hex only takes effect after it is
  // streamed; the flags and capability words are shown in hex.
  for (auto& c : cases)
    EXPECT_EQ(c.want, sparc_machine_of_header(c.e_machine, c.e_flags, c.hwcaps, c.hwcaps2))
        << c.e_machine << std::hex << " flags " << c.e_flags << " caps " << c.hwcaps << "/" << c.hwcaps2;
}

// Pins which machine numbers count as 64-bit and checks that the list agrees with each machine's
// address width in the architecture table.
TEST(SparcMachine, SixtyFourBitMachines) {
  std::vector<uint32_t> wide;
  for (uint32_t m = 1; m <= 24; m++)
    if (sparc_machine_is_64bit(m)) wide.push_back(m);
  // Machines 23 and 24 are covered only by this list, because the loop below stops at 22.
  EXPECT_EQ((std::vector<uint32_t>{7, 8, 10, 12, 14, 16, 18, 20, 22, 23, 24}), wide);
  // They are the machines whose addresses are 64 bits wide.
  for (uint32_t m = 1; m <= 22; m++)
    EXPECT_EQ(sparc_machine_is_64bit(m), quib_arch_find_by_number(QUIB_ARCH_SPARC, m)->bits_per_address == 64) << m;
}

// Every file a test makes is pushed onto files, so TearDown closes all of them without writing,
// including files made inside loops and files passed straight into a call.
struct sparc_files : testing::Test {
  std::vector<quib*> files;
  void TearDown() override {
    for (quib* f : files) quib_close_without_writing(f);
  }
  // Makes a read-direction elf32-sparc input with the given name, machine number and e_flags.
  // e_machine is always EM_SPARC whatever the machine number is, and shared marks the file
  // QUIB_F_DYNAMIC.
  quib* input(const char* name, uint32_t machine, uint32_t e_flags = 0, bool shared = false) {
    quib* f = elftest::new_file(&quib_elf32_sparc_vec, QUIB_DIR_READ);
    files.push_back(f);
    quib_file_name_set(f, name);
    EXPECT_TRUE(quib_arch_set_by_number(f, QUIB_ARCH_SPARC, machine));
    elf_data(f)->ehdr.e_machine = EM_SPARC;
    elf_data(f)->ehdr.e_flags = e_flags;
    if (shared) f->flags |= QUIB_F_DYNAMIC;
    return f;
  }
  // The output gets EM_SPARC but no machine number; a later test expects its machine to read 0
  // until a merge sets it.
  quib* output() {
    quib* f = elftest::new_file(&quib_elf32_sparc_vec, QUIB_DIR_WRITE);
    files.push_back(f);
    quib_file_name_set(f, "out.o");
    elf_data(f)->ehdr.e_machine = EM_SPARC;
    return f;
  }
};

TEST_F(sparc_files, RecognitionSetsTheMachine) {
  quib* f = input("a.o", 1);
  elf_data(f)->ehdr.e_machine = EM_SPARC32PLUS;
  elf_data(f)->ehdr.e_flags = 0x300;
  // EM_SPARC32PLUS with flags 0x300 maps to machine 5 in the first table, which prints as
  // sparc:v8plusa.
  ASSERT_TRUE(sparc_recognise_machine(f));
  EXPECT_EQ(QUIB_ARCH_SPARC, quib_file_arch(f));
  EXPECT_STREQ("sparc:v8plusa", quib_arch_printable_name_of_file(f));
  // The same file is recognised again, so each call overwrites the machine the previous call set.
  elf_data(f)->ehdr.e_machine = EM_SPARC;
  elf_data(f)->ehdr.e_flags = EF_SPARC_LEDATA;
  ASSERT_TRUE(sparc_recognise_machine(f));
  EXPECT_STREQ("sparc:sparclite_le", quib_arch_printable_name_of_file(f));
  // A v8plus file without a capability bit is not this vector's.
  elf_data(f)->ehdr.e_machine = EM_SPARC32PLUS;
  // With flags 0 the header maps to machine 0, so recognition fails.
  elf_data(f)->ehdr.e_flags = 0;
  EXPECT_FALSE(sparc_recognise_machine(f));
  // The function under test is also the backend's object_recognised hook.
  EXPECT_EQ(sparc_recognise_machine, elf_backend_of(f)->object_recognised);
}

TEST_F(sparc_files, TheHighestMachineWinsInEitherOrder) {
  // Each round builds a fresh output and fresh inputs, so the two merge orders do not share any
  // state.
  for (bool plain_first : {true, false}) {
    quib* out = output();
    quib_link_context link{};
    link.output = out;
    quib* plain = input("plain.o", 1);
    quib* plusa = input("plusa.o", 5, 0x300);
    EXPECT_TRUE(sparc_merge_input_flags(plain_first ? plain : plusa, &link));
    EXPECT_TRUE(sparc_merge_input_flags(plain_first ? plusa : plain, &link));
    // The output ends at 5 whichever input came first, so a merge never lowers the output's
    // machine.
    EXPECT_EQ(5u, quib_file_mach(out));
    // Writing the header for machine 5 gives EM_SPARC32PLUS and flags 0x300, the same header that
    // names machine 5 on input.
    sparc_set_header_machine(out);
    EXPECT_EQ(EM_SPARC32PLUS, elf_data(out)->ehdr.e_machine);
    EXPECT_EQ(0x300u, elf_data(out)->ehdr.e_flags);
    // Through the vector's slot, as the ELF linker calls it.
    EXPECT_TRUE(out->target->merge_private_file_data(plain, &link));
  }
}

TEST_F(sparc_files, ASharedObjectDoesNotRaiseTheMachine) {
  quib* out = output();
  quib_link_context link{};
  link.output = out;
  EXPECT_TRUE(sparc_merge_input_flags(input("a.o", 1), &link));
  // Machine 9 with flags 0xb00 would outrank 1, but because the input is marked dynamic the output
  // stays at 1.
  EXPECT_TRUE(sparc_merge_input_flags(input("libb.so", 9, 0xb00, true), &link));
  EXPECT_EQ(1u, quib_file_mach(out));
}

TEST_F(sparc_files, MixedByteOrderFailsOnTheFileThatDiffers) {
  capture_messages cap;
  quib* out = output();
  quib_link_context link{};
  link.output = out;
  EXPECT_TRUE(sparc_merge_input_flags(input("le1.o", 6, EF_SPARC_LEDATA), &link));
  EXPECT_TRUE(sparc_merge_input_flags(input("le2.o", 6, EF_SPARC_LEDATA), &link));
  EXPECT_TRUE(captured_messages().empty());
  // The error code is reset so that the check after the next merge sees only that merge's code.
  quib_set_error(QUIB_ERR_NONE);
  // A big-endian file after two little-endian ones fails with QUIB_ERR_BAD_VALUE and names the
  // file that differs.
  EXPECT_FALSE(sparc_merge_input_flags(input("be.o", 1), &link));
  EXPECT_EQ(QUIB_ERR_BAD_VALUE, quib_error_code());
  // The flag is remembered from the failing file too.
  EXPECT_TRUE(sparc_merge_input_flags(input("be2.o", 1), &link));
  // Across all four merges only be.o produced a message.
  EXPECT_EQ((std::vector<std::string>{"be.o: linking little endian files with big endian files"}), captured_messages());
}

TEST_F(sparc_files, SixtyFourBitInputsAreRefused) {
  capture_messages cap;
  quib* out = output();
  quib_link_context link{};
  link.output = out;
  EXPECT_TRUE(sparc_merge_input_flags(input("a.o", 1), &link));
  quib_set_error(QUIB_ERR_NONE);
  // Machine 7 is 64-bit according to the list above, so it is refused and the output keeps machine
  // 1.
  EXPECT_FALSE(sparc_merge_input_flags(input("v9.o", 7), &link));
  EXPECT_EQ(QUIB_ERR_BAD_VALUE, quib_error_code());
  EXPECT_EQ(1u, quib_file_mach(out));
  // Both complaints about one file.
  EXPECT_FALSE(sparc_merge_input_flags(input("v9le.o", 8, EF_SPARC_LEDATA), &link));
  // Messages come in call order, and for a single file the 64-bit complaint comes before the
  // byte-order complaint.
  EXPECT_EQ((std::vector<std::string>{"v9.o: compiled for a 64 bit system and target is 32 bit",
                                      "v9le.o: compiled for a 64 bit system and target is 32 bit",
                                      "v9le.o: linking little endian files with big endian files"}),
            captured_messages());
}

TEST_F(sparc_files, FilesOfOtherFlavoursAreLeftAlone) {
  quib* out = output();
  quib_link_context link{};
  link.output = out;
  // A bare object on the binary vector is not SPARC ELF: merging it succeeds and leaves the
  // output's machine at 0.
  quib* raw = _quib_new_object();
  files.push_back(raw);
  raw->target = &quib_binary_vec;
  quib_file_name_set(raw, "raw.bin");
  EXPECT_TRUE(sparc_merge_input_flags(raw, &link));
  EXPECT_EQ(0u, quib_file_mach(out));
  // With a non-SPARC output, even a 64-bit input merges without failing.
  link.output = raw;
  EXPECT_TRUE(sparc_merge_input_flags(input("v9.o", 7), &link));
}

// Machines 0 to 3 leave the header as it was. For the v8plus machines the bits in 0x00ffff00 are
// cleared and the machine's bits are set, so 0x12345678 becomes 0x12000078 and machine 4 then adds
// 0x100 to give 0x12000178. Machine 6 only adds 0x00800000. The 64-bit machines 7, 10 and 22 keep
// the header unchanged and report the value.
TEST_F(sparc_files, TheOutputHeaderFollowsTheMachine) {
  capture_messages cap;
  struct {
    uint32_t machine;
    uint32_t e_machine, e_flags;
    bool message;
  } cases[] = {
      {0, EM_SPARC, 0x12345678, false},        {1, EM_SPARC, 0x12345678, false},
      {2, EM_SPARC, 0x12345678, false},        {3, EM_SPARC, 0x12345678, false},
      {4, EM_SPARC32PLUS, 0x12000178, false},  {5, EM_SPARC32PLUS, 0x12000378, false},
      {6, EM_SPARC, 0x12b45678, false},        {9, EM_SPARC32PLUS, 0x12000b78, false},
      {11, EM_SPARC32PLUS, 0x12000b78, false}, {13, EM_SPARC32PLUS, 0x12000b78, false},
      {15, EM_SPARC32PLUS, 0x12000b78, false}, {17, EM_SPARC32PLUS, 0x12000b78, false},
      {19, EM_SPARC32PLUS, 0x12000b78, false}, {21, EM_SPARC32PLUS, 0x12000b78, false},
      {7, EM_SPARC, 0x12345678, true},         {10, EM_SPARC, 0x12345678, true},
      {22, EM_SPARC, 0x12345678, true},
  };
  for (auto& c : cases) {
    captured_messages().clear();
    quib* out = output();
    // Machine 0 means the output's machine is never set at all.
    if (c.machine) {
      ASSERT_TRUE(quib_arch_set_by_number(out, QUIB_ARCH_SPARC, c.machine));
    }
    // The flags are preset to a pattern so that the results show which bits are kept, cleared or
    // added.
    elf_data(out)->ehdr.e_flags = 0x12345678;
    sparc_set_header_machine(out);
    EXPECT_EQ(c.e_machine, elf_data(out)->ehdr.e_machine) << c.machine;
    EXPECT_EQ(c.e_flags, elf_data(out)->ehdr.e_flags) << c.machine << std::hex << " " << elf_data(out)->ehdr.e_flags;
    if (c.message)
      EXPECT_EQ((std::vector<std::string>{"out.o: unhandled sparc machine value '" + std::to_string(c.machine) +
                                          "' detected during write processing"}),
                captured_messages());
    else
      EXPECT_TRUE(captured_messages().empty()) << c.machine;
  }
}

// Real objects from llvm-mc, recognised through the registry, with their
// headers patched to the v8plus variants.
TEST(SparcMachineFiles, RecognitionOfAssembledObjects) {
  std::string dir = ektest::scratch_dir("sparc-machine");
  std::string src = dir + "/a.s", obj = dir + "/a.o";
  // Assembles a one-function object with llvm-mc; each case then patches the header of a copy of
  // it.
  std::ofstream(src) << ".text\n.globl f\nf:\n  retl\n  nop\n";
  auto mc = ektest::run(std::string(EK_LLVM_MC) + " -triple=sparc -filetype=obj " + src + " -o " + obj);
  ASSERT_EQ(0, mc.status) << mc.output;
  std::string bytes;
  {
    std::ifstream in(obj, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), {});
  }
  // The object must be longer than the 52-byte ELF32 header, because the loop patches bytes 18 to
  // 19 and 36 to 39 inside it.
  ASSERT_GT(bytes.size(), 52u);
  struct {
    uint16_t e_machine;
    uint32_t e_flags;
    const char* machine;  // null: not a SPARC file
  } cases[] = {
      {EM_SPARC, 0, "sparc"},
      {EM_SPARC32PLUS, 0x100, "sparc:v8plus"},
      {EM_SPARC32PLUS, 0x300, "sparc:v8plusa"},
      {EM_SPARC32PLUS, 0xb00, "sparc:v8plusb"},
      {EM_SPARC32PLUS, 0, nullptr},
  };
  for (auto& c : cases) {
    std::string b = bytes;
    // e_machine sits at offset 18 and e_flags at offset 36, both written big-endian as SPARC
    // objects are.
    b[18] = static_cast<char>(c.e_machine >> 8);
    b[19] = static_cast<char>(c.e_machine);
    for (int i = 0; i < 4; i++) b[36 + i] = static_cast<char>(c.e_flags >> (24 - 8 * i));
    std::string path = dir + "/patched.o";
    std::ofstream(path, std::ios::binary) << b;
    // Passing a null target lets the registry pick the vector during the format check.
    quib* f = quib_open_for_reading(path.c_str(), nullptr);
    ASSERT_NE(nullptr, f);
    bool recognised = quib_format_check(f, QUIB_FORMAT_OBJECT);
    if (c.machine) {
      ASSERT_TRUE(recognised) << c.machine;
      EXPECT_STREQ("elf32-sparc", f->target->name);
      EXPECT_STREQ(c.machine, quib_arch_printable_name_of_file(f));
    } else {
      // A header that names no machine may still be claimed by some other vector; the test only
      // requires that the SPARC vector does not claim it.
      EXPECT_FALSE(recognised && f->target == &quib_elf32_sparc_vec);
    }
    quib_close_file(f);
  }
  // Removes the scratch directory and everything in it.
  ektest::run("rm -rf '" + dir + "'");
}

}  // namespace

// The header an output written through the SPARC vector carries: the machine
// chosen for the output names e_machine and e_flags when the file is written.
TEST(SparcMachineFiles, WrittenOutputCarriesItsMachineInTheHeader) {
  struct {
    uint32_t machine;
    uint16_t e_machine;
    uint32_t e_flags;
  } cases[] = {
      {1, EM_SPARC, 0},
      {5, EM_SPARC32PLUS, EF_SPARC_32PLUS | EF_SPARC_SUN_US1},
      {11, EM_SPARC32PLUS, EF_SPARC_32PLUS | EF_SPARC_SUN_US1 | EF_SPARC_SUN_US3},
  };
  std::string dir = ektest::scratch_dir("sparc-header");
  for (auto& c : cases) {
    std::string path = dir + "/out" + std::to_string(c.machine) + ".o";
    // Unlike the fixture's files, this output goes through the real open, write and close path.
    quib* f = quib_open_for_writing(path.c_str(), "elf32-sparc");
    ASSERT_NE(nullptr, f);
    ASSERT_TRUE(quib_format_set(f, QUIB_FORMAT_OBJECT));
    // The machine is set before any contents, because the header takes it from the file when the
    // file is written.
    ASSERT_TRUE(quib_arch_set_by_number(f, QUIB_ARCH_SPARC, c.machine));
    quib_section* text = quib_section_make_or_find(f, ".text");
    ASSERT_NE(nullptr, text);
    quib_section_set_flags(text, QUIB_SEC_ALLOC | QUIB_SEC_LOAD | QUIB_SEC_HAS_CONTENTS | QUIB_SEC_CODE);
    ASSERT_TRUE(quib_section_set_size(text, 8));
    const unsigned char code[8] = {0x81, 0xc3, 0xe0, 0x08, 0x01, 0x00, 0x00, 0x00};  // retl; nop
    ASSERT_TRUE(quib_section_set_contents(f, text, code, 0, sizeof code));
    // The header is written when the file is closed, so the file is read back only after this
    // call.
    ASSERT_TRUE(quib_close_file(f)) << c.machine;
    std::ifstream in(path, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), {});
    ASSERT_GE(bytes.size(), 52u);
    // Bytes are read as unsigned so that values of 0x80 and above do not sign-extend when shifted.
    auto u8 = [&bytes](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(bytes[i])); };
    // Decodes e_machine and e_flags big-endian at their ELF32 header offsets.
    EXPECT_EQ(c.e_machine, (u8(18) << 8) | u8(19)) << c.machine;
    EXPECT_EQ(c.e_flags, (u8(36) << 24) | (u8(37) << 16) | (u8(38) << 8) | u8(39)) << c.machine;
    // llvm-readelf must accept the written header.
    auto readelf = ektest::run(std::string(EK_LLVM_READELF) + " -h '" + path + "'");
    EXPECT_EQ(0, readelf.status) << readelf.output;
  }
}
