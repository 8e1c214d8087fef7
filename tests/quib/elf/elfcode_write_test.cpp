// The ELF32 writers: headers and program headers read back by pyelftools
// (including the escapes of a file with 0x10000 sections), relocation sections
// built from an output section's relocations, and the digest feeder.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "quib/core/reloc.h"
#include "quib/core/symbol.h"
#include "quib/elf/elfcode.h"
#include "tests/quib/elf_fakes.h"
#include "tests/quib/memory_files.h"
#include "tests/quib/quib_fakes.h"
#include "testutil.h"

namespace {

using elftest::elf_vectors;

// Writes the image and a script into a scratch directory; the script opens the image as f before
// body runs. Returns the script's output, and a nonzero status fails the test without stopping it.
std::string run_pyelftools(const std::string& image, const std::string& body) {
  std::string dir = ektest::scratch_dir("elfwrite");
  std::string elf = dir + "/out.elf", py = dir + "/read.py";
  std::ofstream(elf, std::ios::binary) << image;
  std::ofstream(py) << "import sys\nfrom elftools.elf.elffile import ELFFile\nf = ELFFile(open(sys.argv[1], 'rb'))\n"
                    << body;
  auto r = ektest::run(std::string(EK_PYTHON) + " " + py + " " + elf);
  EXPECT_EQ(0, r.status) << r.output;
  return r.output;
}

void set_ident(elf_iehdr* h, bool big) {
  // Magic, 32-bit class, the data encoding for the byte order and the version; the remaining
  // identification bytes are zeroed by the aggregate initialisation.
  const uint8_t ident[EI_NIDENT] = {0x7f, 'E', 'L', 'F', ELFCLASS32, big ? ELFDATA2MSB : ELFDATA2LSB, EV_CURRENT};
  memcpy(h->e_ident, ident, EI_NIDENT);
}

// Gives the file a header array of n zeroed headers from its pool.
elf_ishdr** make_headers(quib* f, uint32_t n) {
  // Allocates one zeroed block for the headers and one pointer array, points entry i at header i,
  // and records the count in the file's ELF data.
  elf_file_data* d = elf_data(f);
  d->shdr_count = n;
  d->shdrs = static_cast<elf_ishdr**>(quib_pool_zalloc(f, sizeof(elf_ishdr*) * n));
  auto* hdrs = static_cast<elf_ishdr*>(quib_pool_zalloc(f, sizeof(elf_ishdr) * n));
  for (uint32_t i = 0; i < n; i++) d->shdrs[i] = &hdrs[i];
  return d->shdrs;
}

void write_bytes(quib* f, uint64_t at, const void* data, uint64_t n) {
  // ASSERT inside a void helper returns only from the helper, so the calling test goes on after a
  // failure here.
  ASSERT_EQ(0, quib_io_seek(f, static_cast<int64_t>(at), SEEK_SET));
  ASSERT_EQ(static_cast<int64_t>(n), quib_io_write(data, n, f));
}

class ElfWriteHeaders : public ::testing::TestWithParam<bool> {};

TEST_P(ElfWriteHeaders, HeadersAndProgramHeadersReadBackByPyelftools) {
  bool big = GetParam();
  elf_vectors vecs;
  quib* f = quibtest::new_memory_output(big ? &vecs.big : &vecs.little, "out.o");
  elf_iehdr& h = elf_data(f)->ehdr;
  set_ident(&h, big);
  h.e_type = ET_EXEC;
  h.e_machine = EM_SPARC;
  h.e_version = EV_CURRENT;
  h.e_entry = 0x10074;
  h.e_phoff = 52;
  h.e_shoff = 0x200;
  h.e_flags = 0x100;
  h.e_ehsize = 52;
  h.e_phentsize = 32;
  h.e_phnum = 2;
  h.e_shentsize = 40;
  h.e_shnum = 4;
  h.e_shstrndx = 3;
  // Header 0 stays zeroed. Names sit at offsets 1 (.text), 7 (.bss) and 12 (.shstrtab) of the
  // string table, which is 22 bytes long including its final terminator.
  elf_ishdr** s = make_headers(f, 4);
  const char names[] = "\0.text\0.bss\0.shstrtab";
  *s[1] = elf_ishdr{1, SHT_PROGBITS, SHF_ALLOC | SHF_EXECINSTR, 0x10074, 0x74, 0x10, 0, 0, 4, 0, nullptr, nullptr};
  *s[2] = elf_ishdr{7, SHT_NOBITS, SHF_ALLOC | SHF_WRITE, 0x20084, 0x84, 0x40, 0, 0, 8, 0, nullptr, nullptr};
  *s[3] = elf_ishdr{12, SHT_STRTAB, 0, 0, 0x100, sizeof names, 0, 0, 1, 0, nullptr, nullptr};
  write_bytes(f, 0x100, names, sizeof names);
  elf_iphdr ph[2] = {{PT_LOAD, PF_R | PF_X, 0, 0x10000, 0x10000, 0x84, 0x84, 0x10000},
                     {PT_GNU_STACK, PF_R | PF_W, 0, 0, 0, 0, 0, 16}};
  // The program headers go out at the current stream position, so the stream is first moved to
  // e_phoff, 52.
  ASSERT_EQ(0, quib_io_seek(f, 52, SEEK_SET));
  ASSERT_EQ(0, elf32_write_phdrs(f, ph, 2));
  // Writes the ELF header and the section header table at e_shoff, 0x200.
  ASSERT_TRUE(elf32_write_headers(f));
  std::string out = run_pyelftools(elftest::memory_bytes(f), R"PY(
h = f.header
print(f.little_endian, h.e_type, h.e_machine, hex(h.e_entry), h.e_phoff, h.e_shoff, hex(h.e_flags), h.e_phnum,
      f.num_sections(), h.e_shstrndx)
for s in f.iter_sections():
    x = s.header
    print(s.name, x.sh_type, x.sh_flags, hex(x.sh_addr), hex(x.sh_offset), x.sh_size, x.sh_addralign)
for p in f.iter_segments():
    x = p.header
    print(x.p_type, x.p_flags, x.p_offset, hex(x.p_vaddr), hex(x.p_paddr), x.p_filesz, x.p_memsz, x.p_align)
)PY");
  // Worked values: flags 6 = SHF_ALLOC|SHF_EXECINSTR, 3 = SHF_WRITE|SHF_ALLOC, PF_R|PF_X = 5,
  // PF_R|PF_W = 6, and 0x84 = 132. The null section has an empty name, so its line starts with a
  // space.
  EXPECT_EQ(std::string(big ? "False" : "True") +
                " ET_EXEC EM_SPARC 0x10074 52 512 0x100 2 4 3\n"
                " SHT_NULL 0 0x0 0x0 0 0\n"
                ".text SHT_PROGBITS 6 0x10074 0x74 16 4\n"
                ".bss SHT_NOBITS 3 0x20084 0x84 64 8\n"
                ".shstrtab SHT_STRTAB 0 0x0 0x100 22 1\n"
                "PT_LOAD 5 0 0x10000 0x10000 132 132 65536\n"
                "PT_GNU_STACK 6 0 0x0 0x0 0 0 16\n",
            out);
  quib_close_without_writing(f);
}

INSTANTIATE_TEST_SUITE_P(ByteOrders, ElfWriteHeaders, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& i) { return i.param ? "big" : "little"; });

TEST(ElfWriteHeadersEscapes, SixtyFiveThousandSectionsEscapeIntoSectionHeaderZero) {
  elf_vectors vecs;
  quib* f = quibtest::new_memory_output(&vecs.big, "out.o");
  elf_iehdr& h = elf_data(f)->ehdr;
  set_ident(&h, true);
  h.e_type = ET_REL;
  h.e_machine = EM_SPARC;
  h.e_version = EV_CURRENT;
  h.e_ehsize = 52;
  h.e_shentsize = 40;
  h.e_shoff = 0x100;
  // None of the three counts fits: e_shnum goes out as 0 with the count in header 0's sh_size,
  // e_shstrndx as 0xffff with the index in sh_link, and e_phnum as 0xffff with the count in
  // sh_info.
  h.e_shnum = 0x10000;
  h.e_shstrndx = 0xff05;
  h.e_phnum = 0x10002;  // escaped too, though no table is written here
  h.e_phentsize = 32;
  elf_ishdr** s = make_headers(f, 0x10000);
  const char names[] = "\0.shstrtab";
  *s[0xff05] = elf_ishdr{1, SHT_STRTAB, 0, 0, 0x40, sizeof names, 0, 0, 1, 0, nullptr, nullptr};
  write_bytes(f, 0x40, names, sizeof names);
  ASSERT_TRUE(elf32_write_headers(f));
  EXPECT_EQ(0x10000u, s[0]->sh_size);
  EXPECT_EQ(0xff05u, s[0]->sh_link);
  EXPECT_EQ(0x10002u, s[0]->sh_info);
  std::string bytes = elftest::memory_bytes(f);
  // The file ends with the section table: 0x100 + 0x10000 * 40 bytes.
  ASSERT_EQ(0x100u + 0x10000u * 40, bytes.size());
  const auto* b = reinterpret_cast<const uint8_t*>(bytes.data());
  EXPECT_EQ(0xffffu, quib_get_be16(b + 44));
  EXPECT_EQ(0u, quib_get_be16(b + 48));
  EXPECT_EQ(0xffffu, quib_get_be16(b + 50));
  std::string out = run_pyelftools(bytes, R"PY(
z = f.get_section(0).header
print(f.num_sections(), z.sh_size, z.sh_link, z.sh_info, f.get_section(0xff05).name)
)PY");
  // In decimal: 0x10000 = 65536, 0xff05 = 65285, 0x10002 = 65538.
  EXPECT_EQ("65536 65536 65285 65538 .shstrtab\n", out);
  quib_close_without_writing(f);
}

TEST(ElfWriteHeadersEscapes, SuppressedSectionTableAndFailedWrites) {
  elf_vectors vecs;
  quib* f = quibtest::new_memory_output(&vecs.big, "out.o");
  f->flags |= QUIB_F_NO_SECTION_HEADERS;
  elf_iehdr& h = elf_data(f)->ehdr;
  set_ident(&h, true);
  h.e_shoff = 0x400;
  h.e_shnum = 3;
  // With the section table suppressed, only the 52-byte ELF header is written, despite e_shoff and
  // e_shnum.
  ASSERT_TRUE(elf32_write_headers(f));
  EXPECT_EQ(52u, elftest::memory_bytes(f).size());
  quib_close_without_writing(f);

  // A file without a stream: every write fails.
  quib* dead = elftest::new_file(&vecs.big);
  elf_iphdr ph{};
  EXPECT_EQ(-1, elf32_write_phdrs(dead, &ph, 1));
  // Zero headers means nothing is written, so even this file reports success.
  EXPECT_EQ(0, elf32_write_phdrs(dead, &ph, 0));
  EXPECT_FALSE(elf32_write_headers(dead));
  quib_close_without_writing(dead);
}

// ---- relocation sections ----

const reloc_howto howto32 = {3, 4, 32, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xffffffff, nullptr, "R_32"};
// The first field is the type code that ends up in r_info's low byte (3, 0x36 and 6 here), and the
// last is the name used in error messages.
const reloc_howto howto64 = {0x36, 8, 64, 0, 0, 0, 0, 0, 0, 0, 0, ~0ull, ~0ull, nullptr, "R_64"};
const reloc_howto howto_pc32 = {6, 4, 32, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0xffffffff, nullptr, "R_DISP32"};

// Maps only QUIB_RELOC_32 to a descriptor; every other code finds none.
const reloc_howto* fake_howto_by_code(quib*, uint32_t code) { return code == QUIB_RELOC_32 ? &howto32 : nullptr; }

// Builds a big-endian output whose .text (vma 0x10000) owns hdr as its REL or RELA header. The
// symbol argument of add() indexes slots: 0 is a (output index 5), 1 is abs0 (9), 2 is relc (7), 3
// is the .text section symbol, 4 is gone (no index set), and 5 is null.
struct reloc_setup {
  elf_vectors vecs;
  quib* out;
  quib_section* text;
  elf_ishdr hdr{};
  quib_symbol a{}, abs0{}, abs_relc{}, secsym{}, slot_sym{}, missing{};
  // Each relocation stores the address of a slot, so it points at a slot, not directly at a
  // symbol.
  quib_symbol* slots[6] = {&a, &abs0, &abs_relc, &secsym, &missing, nullptr};
  std::vector<quib_reloc> relocs;
  std::vector<quib_reloc*> pointers;
  quib_symbol* section_symbols[4] = {};
  bool failed = false;

  explicit reloc_setup(uint32_t type = SHT_RELA, bool exec = false) {
    vecs.big.howto_by_code = fake_howto_by_code;
    out = quibtest::new_memory_output(&vecs.big, "out.o");
    if (exec) out->flags |= QUIB_F_EXEC;
    text = quib_section_make_or_find(out, ".text");
    text->vma = 0x10000;
    hdr.sh_type = type;
    hdr.sh_entsize = type == SHT_RELA ? ELF32_RELA_SIZE : ELF32_REL_SIZE;
    // Binds a reference to the REL or RELA header pointer of .text's section data, so that the
    // writer finds hdr.
    elf_ishdr*& which = type == SHT_RELA ? elf_section_data(text)->rela.hdr : elf_section_data(text)->rel.hdr;
    which = &hdr;
    a = {out, "a", 0x40, QUIB_SYM_GLOBAL, text, {}};
    a.udata.i = 5;
    abs0 = {out, "abs0", 0, QUIB_SYM_GLOBAL, quib_abs_section, {}};
    abs0.udata.i = 9;
    abs_relc = {out, "relc", 0, QUIB_SYM_GLOBAL | QUIB_SYM_RELC, quib_abs_section, {}};
    abs_relc.udata.i = 7;
    secsym = {out, ".text", 0, QUIB_SYM_SECTION_SYM, text, {}};
    slot_sym.udata.i = 2;
    // The output section's symbol, index 2, is found through text->index in the table registered
    // just below.
    section_symbols[text->index] = &slot_sym;
    elf_output_data* od = elf_data(out)->output;
    od->section_symbols = section_symbols;
    od->section_symbol_count = 4;
    missing = {out, "gone", 0, QUIB_SYM_GLOBAL, text, {}};
  }
  ~reloc_setup() { quib_close_without_writing(out); }

  void add(int symbol, uint64_t address, int64_t addend, const reloc_howto* howto = &howto32) {
    relocs.push_back({&slots[symbol], address, addend, howto});
  }
  // The pointer array is rebuilt on each call because push_back in add() may move the relocation
  // records. The writer then fills hdr.contents and hdr.sh_size.
  void write() {
    pointers.clear();
    for (quib_reloc& r : relocs) pointers.push_back(&r);
    text->flags |= QUIB_SEC_RELOC;
    text->reloc_count = static_cast<uint32_t>(relocs.size());
    quib_section_extra_for(text)->out_relocs = pointers.data();
    quib_elf32_write_relocs(out, text, &failed);
  }
  struct entry {
    uint64_t offset, info;
    int64_t addend;
  };
  entry at(uint32_t i) const {
    const uint8_t* p = hdr.contents + i * hdr.sh_entsize;
    // Reads entry i as big-endian; the addend is signed for RELA and is 0 for REL, which stores
    // none.
    return {quib_get_be32(p), quib_get_be32(p + 4), hdr.sh_type == SHT_RELA ? quib_get_be32_signed(p + 8) : 0};
  }
};

TEST(ElfWriteRelocs, RelaEntriesCarrySymbolIndexesTypesAndAddends) {
  reloc_setup t;
  t.add(0, 0x10, 4);
  t.add(0, 0x14, -8);             // same symbol: index reused
  t.add(1, 0x18, 0);              // absolute, value 0: index 0
  t.add(2, 0x1c, 0);              // absolute but RELC: its own index
  t.add(3, 0x20, 1);              // section symbol: the output section's symbol
  t.add(0, 0x24, 0x100000010ll);  // 32-bit field: truncated without a word
  t.add(5, 0x28, 0);              // no symbol at all: index 0
  quibtest::capture_messages capture;
  t.write();
  EXPECT_FALSE(t.failed);
  EXPECT_TRUE(quibtest::captured_messages().empty());
  ASSERT_EQ(7u * 12, t.hdr.sh_size);
  // Worked info values: a has output index 5 and howto32 has type 3, so 5 << 8 | 3 = 0x503. The
  // addend 0x100000010 is cut to its low 32 bits, 0x10.
  const reloc_setup::entry want[] = {{0x10, 5 << 8 | 3, 4}, {0x14, 5 << 8 | 3, -8}, {0x18, 0 << 8 | 3, 0},
                                     {0x1c, 7 << 8 | 3, 0}, {0x20, 2 << 8 | 3, 1},  {0x24, 5 << 8 | 3, 0x10},
                                     {0x28, 0 << 8 | 3, 0}};
  for (uint32_t i = 0; i < 7; i++) {
    EXPECT_EQ(want[i].offset, t.at(i).offset) << i;
    EXPECT_EQ(want[i].info, t.at(i).info) << i;
    EXPECT_EQ(want[i].addend, t.at(i).addend) << i;
  }
  EXPECT_EQ(2u, t.secsym.udata.i);  // the slot's index was copied to the symbol
}

TEST(ElfWriteRelocs, RelFormAndExecutableAddressBase) {
  reloc_setup t(SHT_REL, true);
  t.add(0, 0x10, 4);
  t.add(2, 0x30, 0);
  t.write();
  EXPECT_FALSE(t.failed);
  ASSERT_EQ(2u * 8, t.hdr.sh_size);
  // In an executable the offset is the section vma plus the address: 0x10000 + 0x10 = 0x10010.
  EXPECT_EQ(0x10010u, t.at(0).offset);
  EXPECT_EQ(5u << 8 | 3, t.at(0).info);
  EXPECT_EQ(0x10030u, t.at(1).offset);
  EXPECT_EQ(7u << 8 | 3, t.at(1).info);
}

TEST(ElfWriteRelocs, WideAddendsOutOfRangeAreReportedAndStillWritten) {
  reloc_setup t;
  t.add(0, 0x24, 0x100000000ll, &howto64);
  // -0x80000000 is the smallest 32-bit signed value, so only the first addend is reported. The
  // message prints the address and the addend in hex.
  t.add(0, 0x28, -0x80000000ll, &howto64);  // just fits
  quibtest::capture_messages capture;
  quib_set_error(QUIB_ERR_NONE);
  t.write();
  EXPECT_TRUE(t.failed);
  EXPECT_EQ(QUIB_ERR_BAD_VALUE, quib_error_code());
  ASSERT_EQ(1u, quibtest::captured_messages().size());
  EXPECT_EQ("out.o: .text+24: relocation addend 100000000 too large", quibtest::captured_messages()[0]);
  EXPECT_EQ(0x24u, t.at(0).offset);
  EXPECT_EQ(5u << 8 | 0x36, t.at(0).info);
  EXPECT_EQ(0x28u, t.at(1).offset);
  EXPECT_EQ(-0x80000000ll, t.at(1).addend);
}

TEST(ElfWriteRelocs, FailuresStopTheSection) {
  {  // flag already set: nothing happens
    reloc_setup t;
    t.add(0, 0x10, 0);
    t.failed = true;
    t.write();
    EXPECT_EQ(nullptr, t.hdr.contents);
    EXPECT_EQ(0u, t.hdr.sh_size);
  }
  {  // no descriptor
    reloc_setup t;
    t.add(0, 0x10, 0, nullptr);
    t.write();
    EXPECT_TRUE(t.failed);
  }
  {  // a symbol without an output index
    reloc_setup t;
    t.add(4, 0x10, 0);
    quibtest::capture_messages capture;
    t.write();
    EXPECT_TRUE(t.failed);
    EXPECT_EQ(QUIB_ERR_NO_SYMBOLS, quib_error_code());
    ASSERT_EQ(1u, quibtest::captured_messages().size());
    EXPECT_EQ("out.o: symbol `gone' required but not present", quibtest::captured_messages()[0]);
  }
  {  // secondary relocations go to the back end, whose false fails the section
    reloc_setup t;
    t.add(0, 0x10, 0);
    elf_section_extra_for(t.text)->secondary_relocs_present = 1;
    elftest::secondary_write_calls() = 0;
    t.write();
    EXPECT_EQ(1, elftest::secondary_write_calls());
    EXPECT_TRUE(t.failed);
  }
  {  // not a relocation section of the file: nothing to do
    // No relocations were added, so the writer produces no contents and does not fail.
    reloc_setup t;
    t.write();
    EXPECT_FALSE(t.failed);
    EXPECT_EQ(nullptr, t.hdr.contents);
  }
}

TEST(ElfWriteRelocs, ForeignSymbolsTakeThisTargetsGenericDescriptor) {
  reloc_setup t;
  // a now belongs to a file of the little-endian target, so the writer goes through this target's
  // howto_by_code. For howto32 this gives howto32 again; for howto_pc32 it finds nothing and
  // reports QUIB_ERR_SORRY.
  quib* other = elftest::new_file(&t.vecs.little);
  t.a.owner = other;
  t.add(0, 0x10, 4, &howto32);
  t.write();
  EXPECT_FALSE(t.failed);
  EXPECT_EQ(&howto32, t.relocs[0].howto);
  EXPECT_EQ(5u << 8 | 3, t.at(0).info);

  reloc_setup u;
  u.a.owner = other;
  u.add(0, 0x10, 4, &howto_pc32);  // no pc-relative descriptor on this target
  quibtest::capture_messages capture;
  u.write();
  EXPECT_TRUE(u.failed);
  EXPECT_EQ(QUIB_ERR_SORRY, quib_error_code());
  ASSERT_EQ(1u, quibtest::captured_messages().size());
  EXPECT_EQ("out.o: R_DISP32 unsupported", quibtest::captured_messages()[0]);
  quib_close_without_writing(other);
}

TEST(ElfWriteRelocsDeath, HeaderOfAnotherTypeIsInternalError) {
  EXPECT_EXIT(
      {
        reloc_setup t(SHT_PROGBITS);
        t.hdr.sh_entsize = 12;
        t.add(0, 0x10, 0);
        t.write();
      },
      ::testing::ExitedWithCode(1), "internal error");
}

// ---- digest feeder ----

TEST(ElfHashContents, FeedsHeadersWithoutOffsetsAndEveryContentsOnce) {
  // Feed layout: [ehdr 0][phdr 52][sh0 84][sh1 124][abcd 164][sh2 168][sh3 208][xyz 248][sh4
  // 251][HELLO 291], 296 bytes in all. The NOBITS section contributes no bytes.
  elf_vectors vecs;
  quib* f = quibtest::new_memory_output(&vecs.big, "out.o");
  elf_file_data* d = elf_data(f);
  set_ident(&d->ehdr, true);
  d->ehdr.e_phoff = 52;
  d->ehdr.e_shoff = 0x300;
  d->ehdr.e_phnum = 1;
  elf_iphdr ph{PT_LOAD, PF_R, 0x77, 0x1000, 0x1000, 4, 4, 4};
  d->phdrs = &ph;
  elf_ishdr** s = make_headers(f, 5);
  // Section 1's bytes come from the header's own contents pointer, section 3's from its in-memory
  // section, and section 4's are read back from the file at filepos 0x200.
  uint8_t cached[] = {'a', 'b', 'c', 'd'};
  *s[1] = elf_ishdr{0, SHT_PROGBITS, 0, 0, 0x99, 4, 0, 0, 1, 0, nullptr, cached};
  *s[2] = elf_ishdr{0, SHT_NOBITS, 0, 0, 0x99, 100, 0, 0, 1, 0, nullptr, nullptr};
  quib_section* mem = quib_section_make_or_find(f, ".mem");
  uint8_t in_memory[] = {'x', 'y', 'z'};
  mem->contents = in_memory;
  mem->size = 3;
  mem->flags = QUIB_SEC_HAS_CONTENTS | QUIB_SEC_IN_MEMORY;
  *s[3] = elf_ishdr{0, SHT_PROGBITS, 0, 0, 0x99, 3, 0, 0, 1, 0, mem, nullptr};
  // Contents read back from the file itself.
  quib_section* disk = quib_section_make_or_find(f, ".disk");
  write_bytes(f, 0x200, "HELLO", 5);
  disk->filepos = 0x200;
  disk->size = 5;
  disk->flags = QUIB_SEC_HAS_CONTENTS | QUIB_SEC_IN_MEMORY;
  *s[4] = elf_ishdr{0, SHT_PROGBITS, 0, 0, 0x200, 5, 0, 0, 1, 0, disk, nullptr};

  std::string fed;
  auto collect = [](const void* data, uint64_t n, void* ctx) {
    static_cast<std::string*>(ctx)->append(static_cast<const char*>(data), n);
  };
  ASSERT_TRUE(elf32_hash_contents(f, collect, &fed));
  ASSERT_EQ(52u + 32 + 5 * 40 + 4 + 3 + 5, fed.size());
  const auto* b = reinterpret_cast<const uint8_t*>(fed.data());
  EXPECT_EQ(0, memcmp(b,
                      "\x7f"
                      "ELF",
                      4));
  EXPECT_EQ(0u, quib_get_be32(b + 28));         // e_phoff
  EXPECT_EQ(0u, quib_get_be32(b + 32));         // e_shoff
  EXPECT_EQ(0x77u, quib_get_be32(b + 52 + 4));  // p_offset is kept
  // [ehdr][phdr][sh0][sh1][abcd][sh2][sh3][xyz][sh4][HELLO]
  for (uint32_t at : {84u, 124u, 168u, 208u, 251u}) EXPECT_EQ(0u, quib_get_be32(b + at + 16)) << at;
  EXPECT_EQ(4u, quib_get_be32(b + 124 + 20));
  EXPECT_EQ("abcd", fed.substr(164, 4));
  EXPECT_EQ("xyz", fed.substr(248, 3));
  EXPECT_EQ("HELLO", fed.substr(291, 5));
  EXPECT_FALSE(disk->flags & QUIB_SEC_IN_MEMORY);  // re-read from the file
  // ph is a local variable, so the pointer is cleared to keep the file from holding it when it is
  // closed.
  d->phdrs = nullptr;
  quib_close_without_writing(f);
}

}  // namespace
