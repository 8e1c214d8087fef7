// The ELF reader on inputs shaped in the test: a table of damaged headers with
// their codes and messages, groups with bad entries, special-section names,
// notes, dynamic symbols of files without section headers (through DT_HASH
// and DT_GNU_HASH), version strings, the ELF hash functions against
// pyelftools, and section compression round trips.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "tests/quib/memory_files.h"
#include "tests/quib/quib_fakes.h"
#include "testutil.h"

#include "quib/core/quib.h"
#include "quib/core/section.h"
#include "quib/elf/elf-compress.h"
#include "quib/elf/elf-read.h"

namespace {

using bytes = std::string;

// Joins four bytes at `at`, most significant first; for example, bytes 00 01 02 03 give
// 0x00010203. The caller must keep at + 3 inside b.
uint32_t be32(const bytes& b, size_t at) {
  return uint32_t(uint8_t(b[at])) << 24 | uint32_t(uint8_t(b[at + 1])) << 16 | uint32_t(uint8_t(b[at + 2])) << 8 |
         uint8_t(b[at + 3]);
}
// Joins two bytes, high byte first, and returns them widened to 32 bits, so 0xff 0xf1 reads as
// 0xfff1 rather than a negative value.
uint32_t be16(const bytes& b, size_t at) { return uint32_t(uint8_t(b[at])) << 8 | uint8_t(b[at + 1]); }
// Writes v big-endian over four bytes that already exist; b is never grown, so the caller resizes
// first, as append32 does.
void put_be32(bytes& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; i++) b[at + i] = char(v >> (24 - 8 * i));
}
void put_be16(bytes& b, size_t at, uint32_t v) {
  b[at] = char(v >> 8);
  b[at + 1] = char(v);
}
// Grows b by four bytes and writes v into them big-endian, so note and hash tables can be built
// word by word.
void append32(bytes& b, uint32_t v) {
  b.resize(b.size() + 4);
  put_be32(b, b.size() - 4, v);
}

// Assembles SPARC source with llvm-mc into the bytes of an object.
bytes assemble(const std::string& source) { return ektest::assemble_sparc(source); }

// Assembled once and cached in a function-local static, so every test mutates its own copy of the
// same bytes and never the shared object.
const bytes& small_object() {
  static const bytes object = assemble(
      ".text\n.globl f\n.type f,@function\nf:\n  call g\n  nop\n  retl\n  nop\n"
      ".data\n.globl d\nd: .word f + 4\n");
  return object;
}

// Offsets of the section header table and of one header's fields.
struct layout {
  // Reads the big-endian ELF32 fields straight from the bytes: e_shoff at 32, e_shnum at 48 and
  // e_shstrndx at 50.
  const bytes& b;
  uint32_t shoff() const { return be32(b, 32); }
  uint32_t shnum() const { return be16(b, 48); }
  uint32_t shstrndx() const { return be16(b, 50); }
  // Each section header is 40 bytes, so with a table at 0x200 header 3 starts at 0x200 + 120 =
  // 0x278.
  size_t header(uint32_t i) const { return shoff() + 40 * i; }
  uint32_t type(uint32_t i) const { return be32(b, header(i) + 4); }
  // Starts at 1 to skip the null section and returns the first match; 0 doubles as "not found",
  // since index 0 is never searched.
  uint32_t index_of_type(uint32_t t) const {
    for (uint32_t i = 1; i < shnum(); i++)
      if (type(i) == t) return i;
    return 0;
  }
};

// Recognition of bytes by one vector, with the messages it printed.
struct probe_result {
  bool ok;
  quib_error code;
  std::vector<std::string> messages;
  std::string sections;  // names, space-separated
};

// Runs only the target's check_format_object on the bytes, without the generic format check, so a
// rejected vector reports its own error code and messages.
probe_result probe(const bytes& object, const quib_target* target = &quib_elf32_sparc_vec) {
  quibtest::capture_messages capture;
  quibtest::memory_input in(object, target->name, "obj.o");
  probe_result r;
  // Clears the error first, so the code read back afterwards belongs to this check and not to an
  // earlier call.
  quib_set_error(QUIB_ERR_NONE);
  in.file->target = target;
  // The check reads from the stream's current position, so the position is reset to the ELF header
  // at offset 0.
  quib_io_seek(in.file, 0, SEEK_SET);
  quib_cleanup c = target->check_format_object(in.file);
  r.ok = c != nullptr;
  r.code = quib_error_code();
  r.messages = quibtest::captured_messages();
  // Listed even after a failed check, so a test can see whether the reader left sections behind.
  for (quib_section* s = in.file->first_section; s; s = s->next) r.sections += std::string(s->name) + " ";
  return r;
}

// ---- symbol tables ----

// An object's symbols as quib_elf_get_elf_syms gives them ("name value size
// info other shndx" a line), or its error code and messages; read from a
// file on disk (swapped in from the mapping) or from memory (read first).
std::string symbols_of(const bytes& object, bool on_disk) {
  quibtest::capture_messages capture;
  quib* file = nullptr;
  std::unique_ptr<quibtest::memory_input> in;
  if (on_disk) {
    std::string path = ektest::scratch_dir("elf-read-syms") + "/obj.o";
    std::ofstream(path, std::ios::binary) << object;
    file = quib_open_for_reading(path.c_str(), "elf32-sparc");
  } else {
    in = std::make_unique<quibtest::memory_input>(object, "elf32-sparc", "obj.o");
    file = in->file;
  }
  // Any failure to open or recognise the file collapses into one answer, which then differs from
  // every case's expected text.
  if (!file || !quib_format_check(file, QUIB_FORMAT_OBJECT)) return "not an object";
  // A file on disk is expected to offer a view of its bytes and a memory file is not; any other
  // combination prefixes "view? ", so MappedAndReadTablesAgree fails on the mismatch.
  std::string out = on_disk == (quib_io_view(file, 0, 4) != nullptr) ? "" : "view? ";
  const elf_ishdr* symtab = &elf_data(file)->symtab_hdr;
  // The count includes the null symbol at index 0, so 64 bytes of 16-byte entries give 4 entries,
  // of which 3 are read.
  uint64_t count = symtab->sh_size / symtab->sh_entsize;
  quib_set_error(QUIB_ERR_NONE);
  // Asks for count - 1 symbols from index 1, skipping the null symbol, without external or shndx
  // buffers.
  elf_isym* syms = quib_elf_get_elf_syms(file, symtab, count - 1, 1, nullptr, nullptr, nullptr);
  if (!syms) {
    out += "error " + std::to_string(quib_error_code());
  } else {
    // Walks the same count - 1 entries that were requested, one line per symbol.
    for (uint64_t i = 0; i + 1 < count; i++)
      out += std::to_string(syms[i].st_name) + " " + std::to_string(syms[i].st_value) + " " +
             std::to_string(syms[i].st_size) + " " + std::to_string(syms[i].st_info) + " " +
             std::to_string(syms[i].st_other) + " " + std::to_string(syms[i].st_shndx) + "\n";
    // The returned array is released with free, so the test assumes it came from the malloc
    // family.
    free(syms);
  }
  // The messages name the file from "obj.o" on, its directory left out.
  for (const std::string& m : quibtest::captured_messages())
    out += "\n" + (m.find("obj.o") == std::string::npos ? m : m.substr(m.find("obj.o")));
  // Only the disk path opened the file here, so only it is closed here.
  if (on_disk) quib_close_file(file);
  return out;
}

// Each damaged table is read once through the file mapping and once from memory, and both paths
// must give the same text.
TEST(ElfSymbols, MappedAndReadTablesAgree) {
  const bytes& good = small_object();
  layout l{good};
  // Assumes the assembled object has a symbol table; index_of_type returns 0 otherwise, and header
  // 0 would then be patched.
  size_t sh = l.header(l.index_of_type(SHT_SYMTAB));
  // sh_offset sits at +16 and sh_size at +20 of the section header.
  uint32_t offset = be32(good, sh + 16), size = be32(good, sh + 20);
  bytes escaped = good;  // the last symbol's index escapes, without an extension table
  // The last two bytes of the table are the final 16-byte symbol's st_shndx.
  put_be16(escaped, offset + size - 2, 0xffff);
  bytes reserved = good;  // a reserved index widens
  put_be16(reserved, offset + size - 2, 0xfff1);
  bytes past = good;  // the table runs past the end of the file
  // Moving the table to start half its size before the end of the file leaves its second half
  // beyond the end.
  put_be32(past, sh + 16, static_cast<uint32_t>(good.size()) - size / 2);
  struct {
    const bytes* object;
    std::string want;  // in the answer
  } cases[] = {
      {&good, "14 0 0 18 0 2\n12 0 0 16 0 0\n16 0 0 16 0 4\n"},
      {&escaped, "error " + std::to_string(QUIB_ERR_BAD_VALUE) +
                     "\nobj.o symbol number 3 references nonexistent SHT_SYMTAB_SHNDX section"},
      {&reserved, "\n16 0 0 16 0 4294967281\n"},
      {&past, "error " + std::to_string(QUIB_ERR_FILE_TRUNCATED)},
  };
  // `want` only needs to appear in the answer, so a case may expect just an error code or one
  // symbol line.
  for (auto& c : cases) {
    std::string mapped = symbols_of(*c.object, true), read = symbols_of(*c.object, false);
    EXPECT_EQ(mapped, read);
    EXPECT_NE(std::string::npos, mapped.find(c.want)) << mapped << "|";
  }
}

// ---- damaged headers ----

TEST(ElfRecognise, DamagedHeadersGetTheirCodes) {
  // Every row mutates a fresh copy of this object, so rows never see each other's damage.
  const bytes& good = small_object();
  layout l{good};
  ASSERT_TRUE(probe(good).ok);
  uint32_t text = l.index_of_type(SHT_PROGBITS);
  // The row for "relocation sh_info out of range" needs this section; the assertion stops the test
  // if the object has none.
  uint32_t rela = l.index_of_type(4);
  ASSERT_NE(rela, 0u);
  struct row {
    const char* what;
    std::function<void(bytes&)> mutate;
    bool ok;
    quib_error code;
    const char* message;  // expected among the messages, or null for none
  };
  const std::vector<row> rows = {
      {"short header", [](bytes& b) { b.resize(40); }, false, QUIB_ERR_WRONG_FORMAT, nullptr},
      {"bad magic", [](bytes& b) { b[1] = 'X'; }, false, QUIB_ERR_WRONG_FORMAT, nullptr},
      {"64-bit class", [](bytes& b) { b[4] = 2; }, false, QUIB_ERR_WRONG_FORMAT, nullptr},
      {"little-endian data", [](bytes& b) { b[5] = 1; }, false, QUIB_ERR_WRONG_FORMAT, nullptr},
      {"bad data byte", [](bytes& b) { b[5] = 3; }, false, QUIB_ERR_WRONG_FORMAT, nullptr},
      {"version 0", [](bytes& b) { b[6] = 0; }, false, QUIB_ERR_WRONG_FORMAT, nullptr},
      {"core file", [](bytes& b) { put_be16(b, 16, 4); }, false, QUIB_ERR_WRONG_FORMAT, nullptr},
      {"section header size 39", [](bytes& b) { put_be16(b, 46, 39); }, false, QUIB_ERR_WRONG_FORMAT, nullptr},
      {"relocatable without section headers", [](bytes& b) { put_be32(b, 32, 0); }, false, QUIB_ERR_WRONG_FORMAT,
       nullptr},
      {"section count without a table",
       [](bytes& b) {
         // Sets e_shoff to 20, inside the ELF header itself, and makes the file type 2 so the
         // section count no longer matches a real table.
         put_be32(b, 32, 20);
         put_be16(b, 16, 2);
       },
       false, QUIB_ERR_WRONG_FORMAT, nullptr},
      {"foreign machine", [](bytes& b) { put_be16(b, 18, 62); }, false, QUIB_ERR_WRONG_FORMAT, nullptr},
      // A v8plus file names its capabilities in e_flags; without any it is not a SPARC file.
      {"alternative SPARC machine",
       [](bytes& b) {
         // Machine 18 is accepted only with a nonzero e_flags; the next row leaves e_flags
         // unchanged and expects a refusal.
         put_be16(b, 18, 18);
         put_be32(b, 36, 0x100);
       },
       true, QUIB_ERR_NONE, nullptr},
      {"alternative SPARC machine without capabilities", [](bytes& b) { put_be16(b, 18, 18); }, false,
       QUIB_ERR_WRONG_FORMAT, nullptr},
      {"sh_link out of range", [&](bytes& b) { put_be32(b, l.header(text) + 24, 0x7fff); }, false,
       QUIB_ERR_WRONG_FORMAT, nullptr},
      {"relocation sh_info out of range", [&](bytes& b) { put_be32(b, l.header(rela) + 28, 0x7fff); }, false,
       QUIB_ERR_WRONG_FORMAT, nullptr},
      {"escaped count of 0", [](bytes& b) { put_be16(b, 48, 0); }, false, QUIB_ERR_WRONG_FORMAT, nullptr},
      {"escaped count from section 0",
       [&](bytes& b) {
         // With e_shnum 0, the real count is read from the null section's sh_size (+20); storing
         // the true count keeps the file valid.
         put_be32(b, l.header(0) + 20, l.shnum());
         put_be16(b, 48, 0);
       },
       true, QUIB_ERR_NONE, nullptr},
      {"escaped count beyond 32-bit indexes",
       [&](bytes& b) {
         // A count near 2^32 is refused rather than used to size the header table.
         put_be32(b, l.header(0) + 20, 0xffffff00u);
         put_be16(b, 48, 0);
       },
       false, QUIB_ERR_WRONG_FORMAT, nullptr},
      {"table past the end", [](bytes& b) { put_be16(b, 48, 0xfff0); }, false, QUIB_ERR_FILE_TRUNCATED, nullptr},
      {"string table index names code", [&](bytes& b) { put_be16(b, 50, text); }, true, QUIB_ERR_NONE,
       "warning: obj.o has a corrupt string table index"},
      {"name offset past the string table", [&](bytes& b) { put_be32(b, l.header(text), 0x10000); }, false,
       QUIB_ERR_NONE, "invalid string offset 65536 >= "},
      {"section past the end", [&](bytes& b) { put_be32(b, l.header(text) + 20, 0x100000); }, true, QUIB_ERR_NONE,
       "warning: obj.o has a section extending past end of file"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    bytes b = good;
    r.mutate(b);
    probe_result p = probe(b);
    EXPECT_EQ(p.ok, r.ok);
    // A row whose expected code is NONE does not check the code at all, because a failed check may
    // leave some other error set.
    if (r.code != QUIB_ERR_NONE) {
      EXPECT_EQ(p.code, r.code);
    }
    if (r.message) {
      bool found = false;
      for (const std::string& m : p.messages) found |= m.find(r.message) != std::string::npos;
      EXPECT_TRUE(found) << (p.messages.empty() ? "(none)" : p.messages[0]);
    } else if (r.ok) {
      EXPECT_TRUE(p.messages.empty()) << p.messages[0];
    }
  }
  // The corrupt string-table index leaves the file without sections; the
  // foreign machine goes to the generic vector of its byte order.
  bytes b = good;
  put_be16(b, 50, text);
  EXPECT_EQ(probe(b).sections, "");
  b = good;
  put_be16(b, 18, 62);
  // The same foreign-machine bytes are accepted by the generic big-endian vector and refused by
  // the little-endian one, so matching byte order decides it.
  EXPECT_TRUE(probe(b, &quib_elf32_big_vec).ok);
  EXPECT_FALSE(probe(b, &quib_elf32_little_vec).ok);
}

TEST(ElfRecognise, ProgramHeaderAlignmentAndPagedFlag) {
  // An executable image made of a header, one program header and no sections.
  bytes b(52 + 32 + 16, '\0');
  memcpy(b.data(),
         "\x7f"
         "ELF\x01\x02\x01",
         7);
  put_be16(b, 16, 2);  // ET_EXEC
  put_be16(b, 18, 2);  // EM_SPARC
  put_be32(b, 20, 1);
  // e_entry, expected back as the start address.
  put_be32(b, 24, 0x10054);
  put_be32(b, 28, 52);  // e_phoff
  // e_ehsize 52, e_phentsize 32 and e_phnum 1; e_shoff and e_shnum stay 0, since this file has no
  // sections.
  put_be16(b, 40, 52);
  put_be16(b, 42, 32);
  put_be16(b, 44, 1);
  put_be32(b, 52, 1);        // PT_LOAD
  put_be32(b, 56, 0);        // p_offset
  put_be32(b, 60, 0x10000);  // p_vaddr
  put_be32(b, 68, 100);      // p_filesz
  put_be32(b, 72, 100);
  put_be32(b, 76, 5);
  // 24 is not a power of two, and the test expects the reader to store 8 in its place, the largest
  // power of two dividing 24.
  put_be32(b, 80, 24);  // p_align: not a power of two
  quibtest::capture_messages capture;
  quibtest::memory_input in(b, "elf32-sparc", "exe");
  in.file->target = &quib_elf32_sparc_vec;
  quib_io_seek(in.file, 0, SEEK_SET);
  ASSERT_NE(quib_elf32_sparc_vec.check_format_object(in.file), nullptr)
      << quib_error_code() << ::testing::PrintToString(quibtest::captured_messages());
  EXPECT_EQ(elf_data(in.file)->phdrs[0].p_align, 8u);
  EXPECT_EQ(in.file->start_address, 0x10054u);
  EXPECT_TRUE(in.file->flags & QUIB_F_EXEC);
  EXPECT_TRUE(in.file->flags & QUIB_F_PAGED);
  // The only message printed is the alignment warning; paging and the entry point raise none.
  ASSERT_EQ(quibtest::captured_messages().size(), 1u);
  EXPECT_EQ(quibtest::captured_messages()[0], "warning: exe has a program header with invalid alignment");
  // With a string-table index but no table it is refused.
  put_be16(b, 50, 5);
  EXPECT_FALSE(probe(b).ok);
}

// ---- sections ----

TEST(ElfSections, SpecialSectionNames) {
  // Each name is looked up with its uses_rela flag; `prefix` is the entry expected to match,
  // compared by its stored length.
  struct row {
    const char* name;
    bool rela;
    const char* prefix;  // null: no match
  } rows[] = {
      {".rela.text", true, ".rela"},
      {".rel.text", true, ".rel"},
      {".rel.text", false, ".rel"},
      {".relx", false, ".rel"},
      {".relx", true, nullptr},
      {".stabstr", false, ".stab"},
      {".stab.indexstr", false, ".stab"},
      {".text.hot", false, ".text"},
      {".textual", false, nullptr},
      {".note.ABI-tag", false, ".note"},
      {".persistent.bss", false, ".persistent.bss"},
      {".bss", false, ".bss"},
      {"text", false, nullptr},
  };
  quibtest::memory_input in(small_object(), "elf32-sparc", "obj.o");
  ASSERT_TRUE(in.check());
  for (const row& r : rows) {
    // A zeroed stand-alone section carries only the name and rela flag that the lookup reads; it
    // is never added to the file.
    quib_section probe_section{};
    probe_section.name = r.name;
    probe_section.uses_rela = r.rela;
    const elf_special_section* s = elf_find_special_section(in.file, &probe_section);
    if (!r.prefix) {
      EXPECT_EQ(s, nullptr) << r.name;
    } else {
      ASSERT_NE(s, nullptr) << r.name;
      EXPECT_EQ(std::string(s->prefix, s->prefix_length), r.prefix) << r.name;
    }
  }
}

// Group links live in a record only grouped sections get: the other sections
// of the file carry none.
TEST(ElfSections, OnlyGroupedSectionsGetGroupRecords) {
  // Both ".text.f" and ".data.f" join the comdat group "sig", while the plain .text and .data stay
  // outside any group.
  bytes b = assemble(
      ".text\n  retl\n  nop\n.data\n.word 2\n"
      ".section .text.f,\"axG\",@progbits,sig,comdat\n.globl sig\nsig:\n  retl\n  nop\n"
      ".section .data.f,\"awG\",@progbits,sig,comdat\n.word 1\n");
  quibtest::memory_input in(b, "elf32-sparc", "obj.o");
  ASSERT_TRUE(in.check());
  quib_section* text = quib_section_by_name(in.file, ".text.f");
  quib_section* data = quib_section_by_name(in.file, ".data.f");
  quib_section* group = quib_section_by_name(in.file, ".group");
  ASSERT_NE(text, nullptr);
  ASSERT_NE(data, nullptr);
  ASSERT_NE(group, nullptr);
  // The two members point at each other, so a group's members form a ring of group_next links.
  EXPECT_EQ(elf_section_extra(text).group_next, data);
  EXPECT_EQ(elf_section_extra(data).group_next, text);
  EXPECT_STREQ(elf_section_extra(data).group_name.name, "sig");
  EXPECT_EQ(elf_section_extra(text).group_section, group);
  EXPECT_NE(elf_section_extra(group).group_next, nullptr);
  for (const char* plain : {".text", ".data", ".bss", ".strtab", ".symtab"})
    if (quib_section* s = quib_section_by_name(in.file, plain)) {
      // A plain section's extra record must stay null, so reading the file allocates group data
      // only for grouped sections.
      EXPECT_EQ(elf_section_data(s)->extra, nullptr) << plain;
    }
}

TEST(ElfSections, GroupsWithBadEntries) {
  bytes b = assemble(
      ".section .text.f,\"axG\",@progbits,sig,comdat\n.globl sig\nsig:\n  retl\n  nop\n"
      ".section .data.f,\"awG\",@progbits,sig,comdat\n.word 1\n");
  layout l{b};
  // The section whose type is 17 is the one this test treats as the group section.
  uint32_t group = l.index_of_type(17);
  ASSERT_NE(group, 0u);
  {
    probe_result p = probe(b);
    ASSERT_TRUE(p.ok);
    EXPECT_TRUE(p.messages.empty()) << ::testing::PrintToString(p.messages);
    quibtest::memory_input in(b, "elf32-sparc", "obj.o");
    ASSERT_TRUE(in.check());
    quib_section* text = quib_section_by_name(in.file, ".text.f");
    ASSERT_NE(text, nullptr);
    // Reading the group name back through the target's hook must give the comdat signature used in
    // the source.
    EXPECT_STREQ(in.file->target->group_name(in.file, text), "sig");
    EXPECT_TRUE(in.file->target->is_group_section(in.file, quib_section_by_name(in.file, ".data.f")));
  }
  // A member index far past the table keeps a null member and reports it.
  bytes bad = b;
  // sh_offset of the group section; the word at contents + 4 follows its flag word and is its
  // first member index.
  uint32_t contents = be32(bad, l.header(group) + 16);
  put_be32(bad, contents + 4, 0x7fffffff);
  probe_result p = probe(bad);
  bool found = false;
  for (const std::string& m : p.messages)
    found |= m == "obj.o: invalid entry in SHT_GROUP section [" + std::to_string(group) + "]";
  EXPECT_TRUE(found) << ::testing::PrintToString(p.messages);
  // A group whose contents cannot be read is left out: no valid groups at all.
  bad = b;
  // Moves the group's contents to 0x100000, past the end of the file, so they cannot be read;
  // either of two messages is accepted.
  put_be32(bad, l.header(group) + 16, 0x100000);
  p = probe(bad);
  found = false;
  for (const std::string& m : p.messages)
    found |=
        m == "obj.o: no valid group sections found" || m == "obj.o: invalid size field in group section header: 0xc";
  EXPECT_TRUE(found) << ::testing::PrintToString(p.messages);
}

// ---- notes ----

TEST(ElfNotes, BuildIdsAndAlignment) {
  quibtest::memory_input in(small_object(), "elf32-sparc", "obj.o");
  ASSERT_TRUE(in.check());
  bytes note;
  // Note header: namesz 4, descsz 3, type 3, then the 4-byte name and the 3-byte descriptor padded
  // to 4, 20 bytes in all.
  append32(note, 4);
  append32(note, 3);
  append32(note, 3);
  note += std::string("GNU\0", 4);
  note += std::string("\xaa\xbb\xcc\0", 4);
  // The last two arguments are the area's offset and its alignment; the descriptor's bytes become
  // the file's build id.
  EXPECT_TRUE(elf_parse_notes(in.file, reinterpret_cast<const uint8_t*>(note.data()), note.size(), 0, 4));
  ASSERT_NE(in.file->build_id, nullptr);
  EXPECT_EQ(in.file->build_id->size, 3u);
  EXPECT_EQ(in.file->build_id->data[2], 0xcc);
  // Alignment 8 puts the descriptor at 16; trailing bytes and a bad alignment fail.
  bytes wide;
  // With alignment 8: 12 header bytes plus the 4-byte name put the descriptor at 16, and its 4
  // bytes are padded to 8, making 24 bytes.
  append32(wide, 4);
  append32(wide, 4);
  append32(wide, 3);
  wide += std::string("GNU\0", 4);
  wide += std::string("\x01\x02\x03\x04\0\0\0\0", 8);
  EXPECT_TRUE(elf_parse_notes(in.file, reinterpret_cast<const uint8_t*>(wide.data()), wide.size(), 0, 8));
  EXPECT_EQ(in.file->build_id->size, 4u);
  EXPECT_EQ(in.file->build_id->data[0], 0x01);
  // Two stray bytes after a well-formed note are too few for another header, so the whole area is
  // refused.
  bytes trailing = note + "xy";
  EXPECT_FALSE(elf_parse_notes(in.file, reinterpret_cast<const uint8_t*>(trailing.data()), trailing.size(), 0, 4));
  EXPECT_FALSE(elf_parse_notes(in.file, reinterpret_cast<const uint8_t*>(note.data()), note.size(), 0, 16));
  // A descriptor running past the area, and an empty build id, fail.
  bytes overrun = note;
  // descsz 0x1000 at offset 4 claims far more than the 20 bytes the area holds.
  put_be32(overrun, 4, 0x1000);
  EXPECT_FALSE(elf_parse_notes(in.file, reinterpret_cast<const uint8_t*>(overrun.data()), overrun.size(), 0, 4));
  // Keeps the 16 bytes of header and name and sets descsz to 0, a build-id note with nothing in
  // it.
  bytes empty = note.substr(0, 16);
  put_be32(empty, 4, 0);
  EXPECT_FALSE(elf_parse_notes(in.file, reinterpret_cast<const uint8_t*>(empty.data()), empty.size(), 0, 4));
}

TEST(ElfNotes, ProgramHeaderSections) {
  quibtest::memory_input in(small_object(), "elf32-sparc", "obj.o");
  ASSERT_TRUE(in.check());
  // A load segment whose memory size 0x300 exceeds its file size 0x100, made as segment number 2.
  elf_iphdr load{PT_LOAD, PF_R | PF_W, 0x1000, 0x20000, 0x20000, 0x100, 0x300, 0x1000};
  ASSERT_TRUE(elf_section_for_phdr_type(in.file, &load, 2));
  quib_section* a = quib_section_by_name(in.file, "load2a");
  quib_section* b = quib_section_by_name(in.file, "load2b");
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  // The file-backed part, "load2a", has the file size and contents; the rest, "load2b", is 0x300 -
  // 0x100 = 0x200 bytes at 0x20000 + 0x100, allocated but with nothing to load.
  EXPECT_EQ(a->size, 0x100u);
  EXPECT_EQ(a->flags & (QUIB_SEC_LOAD | QUIB_SEC_HAS_CONTENTS), QUIB_SEC_LOAD | QUIB_SEC_HAS_CONTENTS);
  EXPECT_EQ(b->size, 0x200u);
  EXPECT_EQ(b->vma, 0x20100u);
  EXPECT_EQ(b->flags & (QUIB_SEC_ALLOC | QUIB_SEC_LOAD | QUIB_SEC_HAS_CONTENTS), QUIB_SEC_ALLOC);
}

// ---- dynamic symbols without section headers ----

// A shared object made only of headers and a dynamic segment: three symbols
// found through DT_HASH or DT_GNU_HASH, with or without a version table.
bytes dynamic_only(bool gnu_hash, bool versions) {
  // The file is loaded at this address, so every address in a dynamic tag is its file offset plus
  // 0x10000.
  const uint32_t base = 0x10000;
  // Space for the ELF header and two program headers, filled in at the end once the offsets are
  // known.
  bytes b(52 + 2 * 32, '\0');
  auto at = [&] { return uint32_t(b.size()); };
  auto align4 = [&] {
    while (b.size() % 4) b.push_back('\0');
  };
  std::string strings = std::string("\0foo\0bar\0baz\0", 13);
  uint32_t dynstr = at();
  b += strings;
  align4();
  uint32_t dynsym = at();
  // Offsets of "foo", "bar" and "baz" in the string table, just after its leading NUL.
  uint32_t names[3] = {1, 5, 9};
  b.append(16, '\0');  // the null symbol
  for (uint32_t i = 0; i < 3; i++) {
    append32(b, names[i]);
    // Values 0x10400, 0x10410 and 0x10420, eight bytes each; the third symbol is an object, the
    // others functions.
    append32(b, 0x10400 + 16 * i);
    append32(b, 8);
    b.push_back(char(elf_st_info(STB_GLOBAL, i == 2 ? STT_OBJECT : STT_FUNC)));
    b.push_back('\0');
    b.push_back('\0');
    // The pushed bytes are st_other 0 and then st_shndx 5, high byte first.
    b.push_back('\x05');
  }
  uint32_t hash = at();
  if (!gnu_hash) {
    // One bucket holding symbol 1; chain[1] = 2, chain[2] = 3 and chain[3] = 0 end the walk after
    // the three symbols.
    append32(b, 1);  // nbucket
    append32(b, 4);  // nchain
    append32(b, 1);
    for (int i = 0; i < 4; i++) append32(b, i < 3 ? i + 1 : 0);
  } else {
    append32(b, 1);  // nbuckets
    append32(b, 1);  // symoffset
    append32(b, 1);  // bloom words
    append32(b, 0);  // shift
    // An all-ones bloom word lets every name past the filter, so the lookup rests on the bucket
    // and the chain alone.
    append32(b, 0xffffffff);
    append32(b, 1);  // bucket 0 starts at symbol 1
    append32(b, 0x10);
    append32(b, 0x20);
    // The low bit set in the third chain value marks the last symbol of the bucket, so the chain
    // stops at symbol 3.
    append32(b, 0x31);  // the chain ends at symbol 3
  }
  uint32_t versym = at();
  // One version index per dynamic symbol; the last carries 0x8000 on top of index 2, which the
  // test reads back as hidden.
  for (uint32_t v : {0u, 1u, 2u, 0x8002u}) {
    b.push_back(char(v >> 8));
    b.push_back(char(v));
  }
  align4();
  uint32_t verdef = at();
  // Two definitions: the base (index 1, "lib") and V2 (index 2).
  auto def = [&](uint16_t flags, uint16_t index, uint32_t name, uint32_t next) {
    b.push_back(0), b.push_back(1);
    b.push_back(char(flags >> 8)), b.push_back(char(flags));
    b.push_back(char(index >> 8)), b.push_back(char(index));
    b.push_back(0), b.push_back(1);
    append32(b, 0);
    append32(b, 20);
    append32(b, next);
    append32(b, name);
    append32(b, 0);
  };
  b += "";
  // "V2" is appended after the 13 bytes of the original table, so its name offset is 13.
  uint32_t v2_name = uint32_t(strings.size());
  // The next value 28 is the 20-byte definition plus its 8-byte auxiliary entry, so it points at
  // the V2 definition.
  def(VER_FLG_BASE, 1, 5, 28);
  def(0, 2, v2_name, 0);
  // The name "V2" follows in the string table; rebuild the table with it.
  std::string all_strings = strings + "V2" + std::string(1, '\0');
  uint32_t dynamic = at();
  struct tag {
    uint32_t t, v;
  };
  // The hash tag chosen by gnu_hash comes first, then the string table, symbol table, string size
  // 16 and symbol entry size 16.
  std::vector<tag> tags = {{gnu_hash ? 0x6ffffef5u : 4u, base + hash},
                           {5, base + dynstr},
                           {6, base + dynsym},
                           {10, uint32_t(all_strings.size())},
                           {11, 16}};
  if (versions) {
    tags.push_back({0x6ffffff0u, base + versym});
    tags.push_back({0x6ffffffcu, base + verdef});
  }
  // A zero tag ends the list; set_tag stops there too.
  tags.push_back({0, 0});
  for (const tag& t : tags) {
    append32(b, t.t);
    append32(b, t.v);
  }
  uint32_t end = at();
  // The string table grows in place: move it to the end instead.
  uint32_t dynstr2 = end;
  b += all_strings;
  for (size_t i = dynamic; i < end; i += 8)
    if (be32(b, i) == 5) put_be32(b, i + 4, base + dynstr2);
  memcpy(b.data(),
         "\x7f"
         "ELF\x01\x02\x01",
         7);
  put_be16(b, 16, 3);  // ET_DYN
  put_be16(b, 18, 2);
  put_be32(b, 20, 1);
  put_be32(b, 28, 52);
  put_be16(b, 40, 52);
  put_be16(b, 42, 32);
  put_be16(b, 44, 2);
  put_be32(b, 52, 1);  // PT_LOAD of the whole file
  put_be32(b, 56, 0);
  put_be32(b, 60, base);
  put_be32(b, 64, base);
  // Taken after the strings are appended, so the load segment covers every byte of the file.
  put_be32(b, 68, uint32_t(b.size()));
  put_be32(b, 72, uint32_t(b.size()));
  put_be32(b, 76, 5);
  put_be32(b, 80, 0x1000);
  put_be32(b, 84, 2);  // PT_DYNAMIC
  put_be32(b, 88, dynamic);
  put_be32(b, 92, base + dynamic);
  // The dynamic segment covers the tag pairs only, from `dynamic` up to the appended strings.
  put_be32(b, 100, end - dynamic);
  put_be32(b, 104, end - dynamic);
  put_be32(b, 108, 6);
  put_be32(b, 112, 4);
  return b;
}

TEST(ElfDynamic, SymbolsWithoutSectionHeaders) {
  for (bool gnu : {false, true}) {
    for (bool versions : {false, true}) {
      SCOPED_TRACE(std::string(gnu ? "DT_GNU_HASH" : "DT_HASH") + (versions ? " with versions" : ""));
      quibtest::memory_input in(dynamic_only(gnu, versions), "elf32-sparc", "lib.so");
      ASSERT_TRUE(in.check());
      quib* f = in.file;
      EXPECT_TRUE(f->flags & QUIB_F_DYNAMIC);
      // 32 bytes: room for three symbol pointers and the terminating null, at eight bytes a
      // pointer.
      int64_t bound = f->target->dynamic_symtab_upper_bound(f);
      ASSERT_EQ(bound, 8 * 4);
      std::vector<quib_symbol*> symbols(5);
      ASSERT_EQ(f->target->read_dynamic_symtab(f, symbols.data()), 3);
      EXPECT_EQ(symbols[3], nullptr);
      EXPECT_STREQ(symbols[0]->name, "foo");
      EXPECT_STREQ(symbols[2]->name, "baz");
      EXPECT_STREQ(symbols[0]->section->name, ".text");
      EXPECT_STREQ(symbols[2]->section->name, ".data");
      // Section-relative values in a shared object: the made sections start at 0.
      EXPECT_EQ(symbols[1]->value, 0x10410u);
      EXPECT_TRUE(symbols[0]->flags & QUIB_SYM_DYNAMIC);
      bool hidden = false;
      const char* v0 = f->target->symbol_version_string(f, symbols[0], true, &hidden);
      const char* v2 = f->target->symbol_version_string(f, symbols[2], true, &hidden);
      if (!versions) {
        EXPECT_EQ(v0, nullptr);
        continue;
      }
      ASSERT_NE(v0, nullptr);
      EXPECT_STREQ(v0, "Base");
      ASSERT_NE(v2, nullptr);
      EXPECT_STREQ(v2, "V2");
      EXPECT_TRUE(hidden);
      // Symbol 1's version index 2 has no hidden bit, so it names V2 and clears `hidden` again.
      EXPECT_STREQ(f->target->symbol_version_string(f, symbols[1], true, &hidden), "V2");
      EXPECT_FALSE(hidden);
    }
  }
}

// Sets the value of a dynamic tag of a file made by dynamic_only.
void set_tag(bytes& b, uint32_t tag, uint32_t value) {
  // Offset 88 is p_offset of the second program header, the dynamic segment; the walk steps over
  // 8-byte tag and value pairs.
  for (size_t at = be32(b, 88); be32(b, at) != 0; at += 8)
    if (be32(b, at) == tag) put_be32(b, at + 4, value);
}

TEST(ElfDynamic, DamagedDynamicSegmentsFail) {
  struct row {
    const char* what;
    uint32_t tag, value;
  } rows[] = {
      {"symbol entry size", 11, 20},
      {"string table size past the segment", 10, 0x100000},
      {"symbol table outside every segment", 6, 0x90000},
      {"hash table outside every segment", 0x6ffffef5u, 0x90000},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    // Each row damages one tag of an otherwise valid DT_GNU_HASH file without versions, and the
    // file must then be refused.
    bytes b = dynamic_only(true, false);
    set_tag(b, r.tag, r.value);
    quibtest::memory_input in(b, "elf32-sparc", "lib.so");
    EXPECT_FALSE(in.check());
  }
  // A bucket below the first hashed symbol.
  bytes b = dynamic_only(true, false);
  // The all-ones bloom word followed by bucket value 1 is unique in the file and locates the hash
  // table.
  size_t bucket = b.find(std::string("\xff\xff\xff\xff\0\0\0\x01", 8));
  ASSERT_NE(bucket, std::string::npos);
  // The bloom word sits 16 bytes into the header, so 12 bytes before it is symoffset; at 2 it is
  // above the bucket's first symbol, 1.
  put_be32(b, bucket - 12, 2);  // symoffset 2, bucket 1
  quibtest::memory_input in(b, "elf32-sparc", "lib.so");
  EXPECT_FALSE(in.check());
}

// ---- hashes ----

TEST(ElfHash, SysvAndGnuHashesMatchPyelftools) {
  EXPECT_EQ(elf_sysv_hash(""), 0u);
  EXPECT_EQ(elf_sysv_hash("a"), 0x61u);
  EXPECT_EQ(elf_djb_hash(""), 5381u);
  // For "a", the djb hash is 5381 * 33 + 97 = 177670.
  EXPECT_EQ(elf_djb_hash("a"), 177670u);
  const std::vector<std::string> words = {"printf",
                                          "main",
                                          "_start",
                                          "__libc_start_main",
                                          "a_very_long_symbol_name_"
                                          "that_wraps_the_hash_many_times_over",
                                          "\xc3\xa9t\xc3\xa9",
                                          "GLIBC_2.0",
                                          "_ZN3foo3barEv",
                                          "x"};
  // The script splits the words on newlines, so words containing a newline could not be tested.
  std::string script =
      "from elftools.elf.hash import ELFHashTable, GNUHashTable\nimport sys\n"
      "for w in sys.stdin.buffer.read().split(b'\\n'):\n"
      "    print(ELFHashTable.elf_hash(w), GNUHashTable.gnu_hash(w))\n";
  std::string dir = ektest::scratch_dir("elfhash");
  ASSERT_FALSE(dir.empty());
  std::ofstream(dir + "/h.py") << script;
  {
    std::ofstream list(dir + "/words", std::ios::binary);
    // No newline after the last word, so the split yields no empty extra word.
    for (size_t i = 0; i < words.size(); i++) list << words[i] << (i + 1 < words.size() ? "\n" : "");
  }
  ektest::command_result r = ektest::run(std::string(EK_PYTHON) + " " + dir + "/h.py < " + dir + "/words", false);
  ASSERT_EQ(r.status, 0) << r.output;
  std::istringstream in(r.output);
  for (const std::string& w : words) {
    uint64_t sysv = 0, gnu = 0;
    // Stops the test if Python printed fewer lines than there are words.
    ASSERT_TRUE(in >> sysv >> gnu);
    EXPECT_EQ(elf_sysv_hash(w.c_str()), sysv) << w;
    EXPECT_EQ(elf_djb_hash(w.c_str()), gnu) << w;
  }
  (void)!system(("rm -rf '" + dir + "'").c_str());
}

// ---- compression ----

TEST(ElfCompress, NamesAndLegacyHeaders) {
  // The name lookup ignores case, and "zlib-gabi" is an alias of "zlib".
  EXPECT_EQ(quib_compress_type_by_name("ZLIB"), QUIB_CMP_ZLIB);
  EXPECT_EQ(quib_compress_type_by_name("zlib-gnu"), QUIB_CMP_ZLIB_ZDEBUG);
  EXPECT_EQ(quib_compress_type_by_name("zlib-gabi"), QUIB_CMP_ZLIB);
  EXPECT_EQ(quib_compress_type_by_name("brotli"), QUIB_CMP_UNKNOWN);
  EXPECT_STREQ(quib_compress_type_name(QUIB_CMP_ZLIB), "zlib");
  EXPECT_EQ(quib_compress_type_name(3), nullptr);
  // Two concatenated streams inflate into one buffer; a short one fails.
  uint8_t out[8];
  const uint8_t two[] = {0x78, 0x9c, 0x4b, 0x4c, 0x4a, 0x06, 0x00, 0x02, 0x4d, 0x01, 0x27,
                         0x78, 0x9c, 0x4b, 0x49, 0x4d, 0x03, 0x00, 0x02, 0x5f, 0x01, 0x30};
  // The requested output size of 6 matches the total the two streams inflate to; asking for 7 must
  // fail, because the streams end short.
  ASSERT_TRUE(_quib_compress_inflate(two, sizeof two, out, 6));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 6), "abcdef");
  EXPECT_FALSE(_quib_compress_inflate(two, sizeof two, out, 7));
}

}  // namespace
