// ELF32 records: swaps in both byte orders against hand-decoded bytes and a
// clang-made SPARC object, sign extension, extended section indexes and the
// class table.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "quib/elf/elfcode.h"
#include "tests/quib/elf_fakes.h"
#include "tests/quib/quib_fakes.h"
#include "testutil.h"

namespace {

using elftest::elf_vectors;

// An n-byte field of a buffer, decoded here without the library.
uint64_t field(const uint8_t* p, int n, bool big) {
  // Shifts each byte into place by its position: big-endian puts byte i at bit 8*(n-1-i),
  // little-endian at 8*i, so the bytes {0x12, 0x34} read as 0x1234 big and 0x3412 little.
  uint64_t v = 0;
  for (int i = 0; i < n; i++) v |= static_cast<uint64_t>(p[i]) << (8 * (big ? n - 1 - i : i));
  return v;
}

// Byte i is seed + 29*i modulo 256; 29 is odd, so up to 256 bytes are all distinct, and a field
// swapped, shifted or read from the wrong offset cannot match by chance.
std::vector<uint8_t> pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> b(n);
  for (size_t i = 0; i < n; i++) b[i] = static_cast<uint8_t>(seed + i * 29);
  return b;
}

// Runs each test once per byte order, with the parameter true meaning big-endian. vecs is declared
// before file, and tests change vecs.backend.flags after SetUp and expect the file's swaps to
// follow the new value.
class ElfSwap : public ::testing::TestWithParam<bool> {
 protected:
  elf_vectors vecs;
  bool big() const { return GetParam(); }
  quib* file = nullptr;
  void SetUp() override { file = elftest::new_file(big() ? &vecs.big : &vecs.little); }
  void TearDown() override { quib_close_without_writing(file); }
  // Decodes the n-byte field at offset off of b in the byte order of the current run,
  // independently of the library.
  uint64_t f(const std::vector<uint8_t>& b, int off, int n) const { return field(b.data() + off, n, big()); }
};

TEST_P(ElfSwap, HeaderRoundTripsAndDecodesEveryField) {
  // The high byte of each 16-bit count is the first byte in big-endian and the second in
  // little-endian, so raw[off + (big() ? 0 : 1)] sets it; a high byte of 0x12 keeps each value at
  // 0x12xx.
  auto raw = pattern(ELF32_EHDR_SIZE, 3);
  // Counts below the escapes so that the bytes come back unchanged.
  for (int off : {44, 48, 50}) raw[off + (big() ? 0 : 1)] = 0x12;
  elf_iehdr h;
  elf32_swap_in_ehdr(file, raw.data(), &h);
  // The 16 identification bytes are copied as they are, with no byte swapping.
  EXPECT_EQ(0, memcmp(h.e_ident, raw.data(), 16));
  EXPECT_EQ(h.e_type, f(raw, 16, 2));
  EXPECT_EQ(h.e_machine, f(raw, 18, 2));
  EXPECT_EQ(h.e_version, f(raw, 20, 4));
  EXPECT_EQ(h.e_entry, f(raw, 24, 4));
  EXPECT_EQ(h.e_phoff, f(raw, 28, 4));
  EXPECT_EQ(h.e_shoff, f(raw, 32, 4));
  EXPECT_EQ(h.e_flags, f(raw, 36, 4));
  EXPECT_EQ(h.e_ehsize, f(raw, 40, 2));
  EXPECT_EQ(h.e_phentsize, f(raw, 42, 2));
  EXPECT_EQ(h.e_phnum, f(raw, 44, 2));
  EXPECT_EQ(h.e_shentsize, f(raw, 46, 2));
  EXPECT_EQ(h.e_shnum, f(raw, 48, 2));
  EXPECT_EQ(h.e_shstrndx, f(raw, 50, 2));
  // Prefilled with 0xee so that any byte the writer skips shows up as a mismatch against raw.
  std::vector<uint8_t> out(ELF32_EHDR_SIZE, 0xee);
  elf32_swap_out_ehdr(file, &h, out.data());
  EXPECT_EQ(raw, out);
}

TEST_P(ElfSwap, SectionProgramDynamicRelocationRecordsRoundTrip) {
  auto raw = pattern(ELF32_SHDR_SIZE, 5);
  elf_ishdr sh;
  // Non-null sentinels: the swap-in must reset both pointers to null, which the two checks below
  // confirm.
  sh.section = reinterpret_cast<quib_section*>(&sh);
  sh.contents = raw.data();
  elf32_swap_in_shdr(file, raw.data(), &sh);
  EXPECT_EQ(nullptr, sh.section);
  EXPECT_EQ(nullptr, sh.contents);
  const uint64_t shdr_fields[] = {sh.sh_name, sh.sh_type, sh.sh_flags, sh.sh_addr,      sh.sh_offset,
                                  sh.sh_size, sh.sh_link, sh.sh_info,  sh.sh_addralign, sh.sh_entsize};
  // The ten section header fields are 4 bytes each, laid out in declaration order at offsets 0 to
  // 36 of the 40-byte record.
  for (int i = 0; i < 10; i++) EXPECT_EQ(shdr_fields[i], f(raw, 4 * i, 4)) << "field " << i;
  std::vector<uint8_t> out(ELF32_SHDR_SIZE);
  elf32_swap_out_shdr(file, &sh, out.data());
  EXPECT_EQ(raw, out);

  raw = pattern(ELF32_PHDR_SIZE, 7);
  elf_iphdr ph;
  elf32_swap_in_phdr(file, raw.data(), &ph);
  // File order of the program header fields: type, offset, vaddr, paddr, filesz, memsz, flags,
  // align, each 4 bytes.
  const uint64_t phdr_fields[] = {ph.p_type,   ph.p_offset, ph.p_vaddr, ph.p_paddr,
                                  ph.p_filesz, ph.p_memsz,  ph.p_flags, ph.p_align};
  for (int i = 0; i < 8; i++) EXPECT_EQ(phdr_fields[i], f(raw, 4 * i, 4)) << "field " << i;
  out.assign(ELF32_PHDR_SIZE, 0);
  elf32_swap_out_phdr(file, &ph, out.data());
  EXPECT_EQ(raw, out);

  raw = pattern(ELF32_DYN_SIZE, 11);
  elf_idyn dyn;
  elf32_swap_in_dyn(file, raw.data(), &dyn);
  EXPECT_EQ(dyn.d_tag, f(raw, 0, 4));
  EXPECT_EQ(dyn.d_val, f(raw, 4, 4));
  out.assign(ELF32_DYN_SIZE, 0);
  elf32_swap_out_dyn(file, &dyn, out.data());
  EXPECT_EQ(raw, out);

  raw = pattern(ELF32_REL_SIZE, 13);
  elf_irela rel;
  // A REL record has no addend on disk, so this preset of 99 must come back as 0 from the swap-in.
  rel.r_addend = 99;
  elf32_swap_in_rel(file, raw.data(), &rel);
  EXPECT_EQ(rel.r_offset, f(raw, 0, 4));
  EXPECT_EQ(rel.r_info, f(raw, 4, 4));
  EXPECT_EQ(0, rel.r_addend);
  out.assign(ELF32_REL_SIZE, 0);
  elf32_swap_out_rel(file, &rel, out.data());
  EXPECT_EQ(raw, out);

  // A RELA addend with its top bit set widens with its sign.
  raw = pattern(ELF32_RELA_SIZE, 17);
  // The addend's high byte is at offset 8 in big-endian and at offset 11 in little-endian; setting
  // it to 0xfe makes the 32-bit word negative, and the expected value is that word cast to int32_t
  // and then widened.
  raw[big() ? 8 : 11] = 0xfe;
  elf_irela rela;
  elf32_swap_in_rela(file, raw.data(), &rela);
  EXPECT_EQ(rela.r_offset, f(raw, 0, 4));
  EXPECT_EQ(rela.r_info, f(raw, 4, 4));
  EXPECT_EQ(rela.r_addend, static_cast<int64_t>(static_cast<int32_t>(f(raw, 8, 4))));
  EXPECT_LT(rela.r_addend, 0);
  out.assign(ELF32_RELA_SIZE, 0);
  elf32_swap_out_rela(file, &rela, out.data());
  EXPECT_EQ(raw, out);
}

TEST_P(ElfSwap, SymbolsWidenReservedIndexesAndUseTheExtensionWord) {
  // Each case pairs a 16-bit st_shndx as stored on disk with the value expected in memory: indexes
  // below 0xff00 pass through unchanged, and the reserved values from 0xff00 up become the wider
  // SHN_ constants.
  struct index_case {
    uint16_t file_shndx;
    uint32_t memory_shndx;
  } cases[] = {{0, SHN_UNDEF}, {7, 7}, {0xfeff, 0xfeff}, {0xff00, SHN_LOPROC}, {0xfff1, SHN_ABS}, {0xfff2, SHN_COMMON}};
  for (const index_case& c : cases) {
    auto raw = pattern(ELF32_SYM_SIZE, 19);
    // Writes the 16-bit index at offset 14 in the run's byte order, high byte first for
    // big-endian.
    raw[14 + (big() ? 0 : 1)] = static_cast<uint8_t>(c.file_shndx >> 8);
    raw[14 + (big() ? 1 : 0)] = static_cast<uint8_t>(c.file_shndx);
    elf_isym s;
    // Set so the swap-in can be seen to clear it.
    s.target_mark = 9;
    // No extension word is passed, because none of these cases is the 0xffff escape.
    ASSERT_TRUE(elf32_swap_in_symbol(file, raw.data(), nullptr, &s));
    EXPECT_EQ(s.st_name, f(raw, 0, 4));
    EXPECT_EQ(s.st_value, f(raw, 4, 4));
    EXPECT_EQ(s.st_size, f(raw, 8, 4));
    EXPECT_EQ(s.st_info, raw[12]);
    EXPECT_EQ(s.st_other, raw[13]);
    EXPECT_EQ(s.st_shndx, c.memory_shndx) << std::hex << c.file_shndx;
    EXPECT_EQ(0, s.target_mark);
    std::vector<uint8_t> out(ELF32_SYM_SIZE);
    // Prefilled with 0xaa so the check below shows the writer leaves the word alone when the index
    // fits in 16 bits.
    uint8_t word[4] = {0xaa, 0xaa, 0xaa, 0xaa};
    quib_elf32_swap_symbol_out(file, &s, out.data(), word);
    EXPECT_EQ(raw, out);
    EXPECT_EQ(0xaaaaaaaau, field(word, 4, true)) << "extension word untouched";
  }

  // An escaped index needs the word; the word holds the real index.
  auto raw = pattern(ELF32_SYM_SIZE, 23);
  // Both bytes are 0xff, so the escape reads the same in either byte order.
  raw[14] = raw[15] = 0xff;
  uint8_t word[4];
  (big() ? quib_put_be32 : quib_put_le32)(0x12345, word);
  elf_isym s;
  // The same record without a word makes the swap-in return false.
  EXPECT_FALSE(elf32_swap_in_symbol(file, raw.data(), nullptr, &s));
  ASSERT_TRUE(elf32_swap_in_symbol(file, raw.data(), word, &s));
  EXPECT_EQ(0x12345u, s.st_shndx);

  // Real indexes from 0xff00 up go out through the word.
  for (uint32_t index : {0xff00u, 0x12345u, 0xfffffeffu}) {
    s.st_shndx = index;
    std::vector<uint8_t> out(ELF32_SYM_SIZE);
    uint8_t w[4] = {};
    quib_elf32_swap_symbol_out(file, &s, out.data(), w);
    EXPECT_EQ(0xffffu, f(out, 14, 2));
    EXPECT_EQ(index, field(w, 4, big()));
  }
}

TEST_P(ElfSwap, EscapedIndexWithoutExtensionBufferIsInternalError) {
  elf_isym s{};
  // An index that needs the extension word, given no word to write it into, must end the process
  // with exit code 1.
  s.st_shndx = 0xff00;
  uint8_t out[ELF32_SYM_SIZE];
  EXPECT_EXIT(quib_elf32_swap_symbol_out(file, &s, out, nullptr), ::testing::ExitedWithCode(1), "internal error");
}

TEST_P(ElfSwap, AddressesSignExtendOnlyWhenTheBackEndSaysSo) {
  // Every address, offset, size and flag word below is 0x80000010, whose top bit is set. Only the
  // address fields (e_entry, sh_addr, p_vaddr, p_paddr, st_value) widen to 0xffffffff80000010, and
  // only when the flag is on. Offsets, sizes, flags and r_offset always stay zero-extended.
  for (bool sign : {false, true}) {
    vecs.backend.flags.sign_extended_addresses = sign;
    uint64_t wide = sign ? 0xffffffff80000010ull : 0x80000010ull;
    std::vector<uint8_t> raw(ELF32_EHDR_SIZE, 0);
    // Stores a 32-bit word at off in the run's byte order.
    auto put = [&](int off, uint64_t v) { (big() ? quib_put_be32 : quib_put_le32)(v, raw.data() + off); };
    for (int off : {24, 28, 32}) put(off, 0x80000010);
    elf_iehdr h;
    elf32_swap_in_ehdr(file, raw.data(), &h);
    EXPECT_EQ(wide, h.e_entry);
    EXPECT_EQ(0x80000010u, h.e_phoff);
    EXPECT_EQ(0x80000010u, h.e_shoff);

    raw.assign(ELF32_SHDR_SIZE, 0);
    put(4, SHT_NOBITS);  // no size check
    for (int off : {8, 12, 16, 20}) put(off, 0x80000010);
    elf_ishdr sh;
    elf32_swap_in_shdr(file, raw.data(), &sh);
    EXPECT_EQ(wide, sh.sh_addr);
    EXPECT_EQ(0x80000010u, sh.sh_flags);
    EXPECT_EQ(0x80000010u, sh.sh_offset);
    EXPECT_EQ(0x80000010u, sh.sh_size);

    raw.assign(ELF32_PHDR_SIZE, 0);
    // Fills every field except p_type, from offset 4 to offset 28.
    for (int off = 4; off < 32; off += 4) put(off, 0x80000010);
    elf_iphdr ph;
    elf32_swap_in_phdr(file, raw.data(), &ph);
    EXPECT_EQ(wide, ph.p_vaddr);
    EXPECT_EQ(wide, ph.p_paddr);
    EXPECT_EQ(0x80000010u, ph.p_offset);
    EXPECT_EQ(0x80000010u, ph.p_filesz);

    // st_shndx stays 0, so no extension word is needed.
    raw.assign(ELF32_SYM_SIZE, 0);
    put(4, 0x80000010);
    put(8, 0x80000010);
    elf_isym s;
    ASSERT_TRUE(elf32_swap_in_symbol(file, raw.data(), nullptr, &s));
    EXPECT_EQ(wide, s.st_value);
    EXPECT_EQ(0x80000010u, s.st_size);

    raw.assign(ELF32_RELA_SIZE, 0);
    put(0, 0x80000010);
    elf_irela r;
    elf32_swap_in_rela(file, raw.data(), &r);
    EXPECT_EQ(0x80000010u, r.r_offset);
  }
}

TEST_P(ElfSwap, ProgramHeadersWrittenWithZeroPaddrWhenAsked) {
  // Members here are in declaration order (type, flags, offset, vaddr, paddr, filesz, memsz,
  // align), which differs from the file layout: p_vaddr goes to offset 8 and p_paddr to offset 12.
  elf_iphdr ph{PT_LOAD, PF_R, 0x100, 0x2000, 0x3000, 0x40, 0x50, 0x1000};
  uint8_t out[ELF32_PHDR_SIZE];
  elf32_swap_out_phdr(file, &ph, out);
  EXPECT_EQ(0x3000u, field(out + 12, 4, big()));
  // With p_paddr_zero set, the writer stores 0 in p_paddr but leaves p_vaddr as it is.
  vecs.backend.flags.p_paddr_zero = 1;
  elf32_swap_out_phdr(file, &ph, out);
  EXPECT_EQ(0u, field(out + 12, 4, big()));
  EXPECT_EQ(0x2000u, field(out + 8, 4, big()));
}

TEST_P(ElfSwap, HeaderOutEscapesLargeCountsAndDropsSectionTableWhenSuppressed) {
  elf_iehdr h{};
  h.e_shoff = 0x1234;
  h.e_shentsize = 40;
  // Worked cases: e_phnum 0x12345 is written as 0xffff, e_shnum 0x10000 as 0, and e_shstrndx
  // 0xff00 as 0xffff.
  h.e_phnum = 0x12345;
  h.e_shnum = 0x10000;
  h.e_shstrndx = 0xff00;
  uint8_t out[ELF32_EHDR_SIZE];
  elf32_swap_out_ehdr(file, &h, out);
  EXPECT_EQ(0xffffu, field(out + 44, 2, big()));
  EXPECT_EQ(0u, field(out + 48, 2, big()));
  EXPECT_EQ(0xffffu, field(out + 50, 2, big()));
  EXPECT_EQ(0x1234u, field(out + 32, 4, big()));

  // 0xfeff is below the 0xff00 bound, so both values are written unchanged.
  h.e_shnum = 0xfeff;
  h.e_shstrndx = 0xfeff;
  elf32_swap_out_ehdr(file, &h, out);
  EXPECT_EQ(0xfeffu, field(out + 48, 2, big()));
  EXPECT_EQ(0xfeffu, field(out + 50, 2, big()));

  // Suppressing the section table zeroes e_shoff, e_shentsize, e_shnum and e_shstrndx, but the
  // e_phnum escape is still written.
  file->flags |= QUIB_F_NO_SECTION_HEADERS;
  elf32_swap_out_ehdr(file, &h, out);
  EXPECT_EQ(0u, field(out + 32, 4, big()));
  for (int off : {46, 48, 50}) EXPECT_EQ(0u, field(out + off, 2, big())) << off;
  EXPECT_EQ(0xffffu, field(out + 44, 2, big()));
}

// Names the two instances "little" and "big" after the parameter.
INSTANTIATE_TEST_SUITE_P(ByteOrders, ElfSwap, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& i) { return i.param ? "big" : "little"; });

TEST(ElfSectionHeaderIn, WarnsOncePerFileAboutSectionsPastTheEnd) {
  elf_vectors vecs;
  quib* file = elftest::new_file(&vecs.big, QUIB_DIR_READ);
  // Worked bounds with host_size 1000: offset 900 plus size 100 ends at 1000 exactly and is
  // accepted, while 900 plus 101 ends at 1001 and draws the warning.
  file->host_size = 1000;  // the size bound of the file
  quibtest::capture_messages capture;
  auto header = [&](uint32_t type, uint32_t offset, uint32_t size) {
    uint8_t raw[ELF32_SHDR_SIZE] = {};
    quib_put_be32(type, raw + 4);
    quib_put_be32(offset, raw + 16);
    quib_put_be32(size, raw + 20);
    elf_ishdr sh;
    elf32_swap_in_shdr(file, raw, &sh);
    EXPECT_EQ(offset, sh.sh_offset);  // kept as read
    EXPECT_EQ(size, sh.sh_size);
  };
  header(SHT_PROGBITS, 900, 100);  // ends exactly at the end
  // SHT_NOBITS takes no file space, so its offset of 5000 is not checked against the file size.
  header(SHT_NOBITS, 5000, 100);
  EXPECT_TRUE(quibtest::captured_messages().empty());
  EXPECT_FALSE(file->size_warning_given);
  header(SHT_PROGBITS, 900, 101);
  ASSERT_EQ(1u, quibtest::captured_messages().size());
  EXPECT_EQ("warning: test.o has a section extending past end of file", quibtest::captured_messages()[0]);
  EXPECT_TRUE(file->size_warning_given);
  // This header also lies past the end, but size_warning_given is already set, so no second
  // message is produced.
  header(SHT_PROGBITS, 5000, 0);  // offset beyond the end: no second warning
  EXPECT_EQ(1u, quibtest::captured_messages().size());
  quib_close_without_writing(file);
}

TEST(ElfClassTable, HoldsTheElf32SizesAndRoutines) {
  const elf_class_table& c = elf32_class_table;
  // Every field is narrowed to uint8_t, so the whole table compares as bytes against expected in
  // declaration order.
  const uint8_t constants[] = {c.header_size,     c.phdr_size,        c.shdr_size, c.rel_size,
                               c.rela_size,       c.sym_size,         c.dyn_size,  c.note_header_size,
                               c.hash_entry_size, c.relocs_per_entry, c.arch_size, c.file_align_log2,
                               c.elf_class,       c.elf_version};
  const uint8_t expected[] = {52, 32, 40, 8, 12, 16, 8, 13, 4, 1, 32, 2, 1, 1};
  EXPECT_EQ(0, memcmp(constants, expected, sizeof expected));
  EXPECT_EQ(&elf32_write_phdrs, c.write_phdrs);
  EXPECT_EQ(&elf32_write_headers, c.write_headers);
  EXPECT_EQ(&elf32_hash_contents, c.hash_contents);
  EXPECT_EQ(&quib_elf32_write_relocs, c.write_relocs);
  EXPECT_EQ(&elf32_swap_in_symbol, c.symbol_in);
  EXPECT_EQ(&quib_elf32_swap_symbol_out, c.symbol_out);
  EXPECT_EQ(&elf32_swap_in_dyn, c.dyn_in);
  EXPECT_EQ(&elf32_swap_out_dyn, c.dyn_out);
  EXPECT_EQ(&elf32_swap_in_rel, c.rel_in);
  EXPECT_EQ(&elf32_swap_out_rel, c.rel_out);
  EXPECT_EQ(&elf32_swap_in_rela, c.rela_in);
  EXPECT_EQ(&elf32_swap_out_rela, c.rela_out);
  // r_info is the symbol shifted left by 8 OR'd with the type's low byte: 0x12 << 8 | (0x103 &
  // 0xff) gives 0x1203, so the type's upper bits are dropped. r_sym shifts them back out: 0x1203
  // >> 8 is 0x12.
  EXPECT_EQ(0x1203u, elf32_make_r_info(0x12, 0x103));
  EXPECT_EQ(0x12u, elf32_get_r_sym(0x1203));
}

// A clang-made SPARC object: every header and symbol read by the swaps agrees
// with pyelftools, and swapping back gives the file's bytes.
TEST(ElfSwapRealObject, AgreesWithAnIndependentReader) {
  // The fixture is big-endian SPARC, so the file is opened with the big-endian vectors.
  std::string path = ektest::fixture("chain.o");
  std::ifstream in(path, std::ios::binary);
  ASSERT_TRUE(in) << path;
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto* b = reinterpret_cast<const uint8_t*>(bytes.data());
  elf_vectors vecs;
  quib* file = elftest::new_file(&vecs.big, QUIB_DIR_READ);

  std::ostringstream ours;
  elf_iehdr h;
  elf32_swap_in_ehdr(file, b, &h);
  // Each record is printed as one line in the same field order and format as the Python script's
  // output, so the two texts can be compared as whole strings.
  ours << "ehdr " << h.e_type << ' ' << h.e_machine << ' ' << h.e_version << ' ' << h.e_entry << ' ' << h.e_phoff << ' '
       << h.e_shoff << ' ' << h.e_flags << ' ' << h.e_ehsize << ' ' << h.e_phentsize << ' ' << h.e_phnum << ' '
       << h.e_shentsize << ' ' << h.e_shnum << ' ' << h.e_shstrndx << '\n';
  uint8_t out[ELF32_EHDR_SIZE];
  elf32_swap_out_ehdr(file, &h, out);
  // Swapping the header back out must give the file's first 52 bytes exactly.
  EXPECT_EQ(0, memcmp(out, b, ELF32_EHDR_SIZE));
  ASSERT_EQ(EM_SPARC, h.e_machine);
  // Checks that the section table lies inside the file before the loop reads from it.
  ASSERT_LE(h.e_shoff + h.e_shnum * ELF32_SHDR_SIZE, bytes.size());
  for (uint32_t i = 0; i < h.e_shnum; i++) {
    const uint8_t* raw = b + h.e_shoff + i * ELF32_SHDR_SIZE;
    elf_ishdr sh;
    elf32_swap_in_shdr(file, raw, &sh);
    ours << "shdr " << sh.sh_name << ' ' << sh.sh_type << ' ' << sh.sh_flags << ' ' << sh.sh_addr << ' ' << sh.sh_offset
         << ' ' << sh.sh_size << ' ' << sh.sh_link << ' ' << sh.sh_info << ' ' << sh.sh_addralign << ' '
         << sh.sh_entsize << '\n';
    uint8_t sout[ELF32_SHDR_SIZE];
    elf32_swap_out_shdr(file, &sh, sout);
    EXPECT_EQ(0, memcmp(sout, raw, ELF32_SHDR_SIZE));
    if (sh.sh_type == SHT_SYMTAB) {
      // The entry count is sh_size / 16; this test reads only SHT_SYMTAB and SHT_RELA contents.
      for (uint64_t k = 0; k < sh.sh_size / ELF32_SYM_SIZE; k++) {
        const uint8_t* rs = b + sh.sh_offset + k * ELF32_SYM_SIZE;
        elf_isym s;
        ASSERT_TRUE(elf32_swap_in_symbol(file, rs, nullptr, &s));
        // Reserved indexes are widened in memory, so they are masked back to 16 bits to match the
        // numbers the script prints after its shn mapping.
        uint32_t shndx = s.st_shndx >= SHN_LORESERVE ? s.st_shndx & 0xffff : s.st_shndx;
        ours << "sym " << s.st_name << ' ' << s.st_value << ' ' << s.st_size << ' ' << int(s.st_info) << ' '
             << int(s.st_other) << ' ' << shndx << '\n';
        uint8_t yout[ELF32_SYM_SIZE];
        quib_elf32_swap_symbol_out(file, &s, yout, nullptr);
        EXPECT_EQ(0, memcmp(yout, rs, ELF32_SYM_SIZE));
      }
    }
    if (sh.sh_type == SHT_RELA) {
      for (uint64_t k = 0; k < sh.sh_size / ELF32_RELA_SIZE; k++) {
        const uint8_t* rr = b + sh.sh_offset + k * ELF32_RELA_SIZE;
        elf_irela r;
        elf32_swap_in_rela(file, rr, &r);
        ours << "rela " << r.r_offset << ' ' << r.r_info << ' ' << r.r_addend << '\n';
      }
    }
  }
  quib_close_without_writing(file);

  // The script maps pyelftools' symbolic names back to numbers. Unknown section types print raw
  // through types.get, but an unknown e_type, machine, binding, kind or visibility raises KeyError
  // and makes the run fail.
  const char* script = R"PY(
import sys
from elftools.elf.elffile import ELFFile
from elftools.elf.sections import SymbolTableSection
from elftools.elf.relocation import RelocationSection
f = ELFFile(open(sys.argv[1], "rb"))
h = f.header
shn = lambda v: {"SHN_UNDEF": 0, "SHN_ABS": 0xfff1, "SHN_COMMON": 0xfff2}.get(v, v)
print("ehdr", {"ET_REL": 1, "ET_EXEC": 2, "ET_DYN": 3}[h.e_type], {"EM_SPARC": 2}[h.e_machine],
      {"EV_CURRENT": 1}[h.e_version], h.e_entry, h.e_phoff, h.e_shoff, h.e_flags, h.e_ehsize, h.e_phentsize,
      h.e_phnum, h.e_shentsize, h.e_shnum, h.e_shstrndx)
types = {"SHT_NULL": 0, "SHT_PROGBITS": 1, "SHT_SYMTAB": 2, "SHT_STRTAB": 3, "SHT_RELA": 4, "SHT_NOBITS": 8,
         "SHT_REL": 9, "SHT_GROUP": 17, "SHT_LLVM_ADDRSIG": 0x6fff4c03, "SHT_NOTE": 7}
for s in f.iter_sections():
    x = s.header
    t = types.get(x.sh_type, x.sh_type)
    print("shdr", x.sh_name, t, x.sh_flags, x.sh_addr, x.sh_offset, x.sh_size, x.sh_link, x.sh_info,
          x.sh_addralign, x.sh_entsize)
    if isinstance(s, SymbolTableSection):
        binds = {"STB_LOCAL": 0, "STB_GLOBAL": 1, "STB_WEAK": 2}
        kinds = {"STT_NOTYPE": 0, "STT_OBJECT": 1, "STT_FUNC": 2, "STT_SECTION": 3, "STT_FILE": 4}
        vis = {"STV_DEFAULT": 0, "STV_INTERNAL": 1, "STV_HIDDEN": 2, "STV_PROTECTED": 3}
        for y in s.iter_symbols():
            e = y.entry
            print("sym", e.st_name, e.st_value, e.st_size, binds[e.st_info.bind] << 4 | kinds[e.st_info.type],
                  vis[e.st_other.visibility], shn(e.st_shndx))
    if isinstance(s, RelocationSection) and s.is_RELA():
        for r in s.iter_relocations():
            print("rela", r["r_offset"], r["r_info"], r["r_addend"])
)PY";
  std::string dir = ektest::scratch_dir("elfcode");
  std::string py = dir + "/read.py";
  std::ofstream(py) << script;
  // The script's output must be exactly the text built above, and a nonzero exit status fails
  // first.
  auto r = ektest::run(std::string(EK_PYTHON) + " " + py + " " + path, false);
  ASSERT_EQ(0, r.status) << r.output;
  EXPECT_EQ(r.output, ours.str());
}

}  // namespace
