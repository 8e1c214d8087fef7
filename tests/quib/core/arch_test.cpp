// Architectures: the SPARC machine list, name scanning, lookup by number,
// compatibility of descriptors and of files, and octets per byte.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "quib/core/quib.h"
#include "quib/core/section.h"

namespace {

// Returns 0 when no descriptor matches; machine numbers start at 1, so 0 is free to mean none.
uint32_t machine_of(const char* name) {
  const quib_arch* d = quib_arch_find_by_name(name);
  return d ? d->machine : 0;
}

TEST(QuibArch, TheList) {
  const char* names[] = {
      "sparc",         "sparc:sparclet", "sparc:sparclite", "sparc:v8plus", "sparc:v8plusa", "sparc:sparclite_le",
      "sparc:v9",      "sparc:v9a",      "sparc:v8plusb",   "sparc:v9b",    "sparc:v8plusc", "sparc:v9c",
      "sparc:v8plusd", "sparc:v9d",      "sparc:v8pluse",   "sparc:v9e",    "sparc:v8plusv", "sparc:v9v",
      "sparc:v8plusm", "sparc:v9m",      "sparc:v8plusm8",  "sparc:v9m8"};
  uint32_t machine = 1;
  // Walks the linked list, expecting machine numbers 1, 2, … in list order. The ASSERT_LE stops
  // the walk before names is read past its 22 entries.
  for (const quib_arch* d = quib_arch_list; d; d = d->next, machine++) {
    SCOPED_TRACE(d->printable_name);
    ASSERT_LE(machine, 22u);
    EXPECT_STREQ(d->printable_name, names[machine - 1]);
    EXPECT_EQ(d->machine, machine);
    EXPECT_EQ(d->arch, QUIB_ARCH_SPARC);
    EXPECT_STREQ(d->arch_name, "sparc");
    EXPECT_EQ(d->bits_per_byte, 8);
    EXPECT_EQ(d->section_align_power, 3u);
    EXPECT_EQ(d->is_default, machine == 1);
    // Names containing ":v9" have 64-bit words and addresses; all others are 32-bit.
    bool v9 = strstr(d->printable_name, ":v9") != nullptr;
    EXPECT_EQ(d->bits_per_word, v9 ? 64 : 32);
    EXPECT_EQ(d->bits_per_address, d->bits_per_word);
  }
  // After the loop machine is 23, which proves the list has exactly 22 entries.
  EXPECT_EQ(machine, 23u);

  // The returned array ends with a null and is released by the caller with free.
  const char** printable = quib_arch_printable_names();
  ASSERT_NE(printable, nullptr);
  for (int i = 0; i < 22; i++) EXPECT_STREQ(printable[i], names[i]);
  EXPECT_EQ(printable[22], nullptr);
  free(printable);

  EXPECT_STREQ(quib_arch_unknown.printable_name, "unknown");
  EXPECT_EQ(quib_arch_unknown.bits_per_address, 32);
  EXPECT_EQ(quib_arch_unknown.section_align_power, 2u);
}

TEST(QuibArch, ScanningNames) {
  struct {
    const char* name;
    uint32_t machine;  // 0: none accepts it
  } cases[] = {
      {"sparc", 1},
      {"SPARC", 1},
      {"SpArC", 1},
      {"sparc:V9", 7},
      {"sparc:v9", 7},
      {"sparcv9", 7},
      {"sparcv8plusa", 5},
      {"sparc:v8plus", 4},
      {"sparcsparclet", 2},
      {"sparc:sparclite_le", 6},
      {"sp", 1},
      {"", 1},
      {"sparc:", 1},
      {"s", 1},
      {"sparc:68000", 0},
      {"sparc68000", 0},
      {"mips", 0},
      {"sparc:v10", 0},
      {"v9", 0},
      {"sparc:sparc", 1},
  };
  // The cases show that matching ignores case, takes the colon as optional and accepts any prefix
  // of "sparc", including the empty string, as the default. An unknown machine suffix or another
  // architecture gives 0.
  for (const auto& c : cases) EXPECT_EQ(machine_of(c.name), c.machine) << '"' << c.name << '"';
}

TEST(QuibArch, LookupByNumber) {
  // Machine 0 selects the default descriptor (machine 1); 23 is past the list's end and gives
  // null.
  EXPECT_EQ(quib_arch_find_by_number(QUIB_ARCH_SPARC, 0)->machine, 1u);
  EXPECT_STREQ(quib_arch_find_by_number(QUIB_ARCH_SPARC, 22)->printable_name, "sparc:v9m8");
  EXPECT_EQ(quib_arch_find_by_number(QUIB_ARCH_SPARC, 23), nullptr);
  EXPECT_EQ(quib_arch_find_by_number(QUIB_ARCH_UNKNOWN, 0), nullptr);
  EXPECT_STREQ(quib_arch_printable_name_by_number(QUIB_ARCH_SPARC, 7), "sparc:v9");
  // An unknown architecture number gives the literal "UNKNOWN!" rather than null.
  EXPECT_STREQ(quib_arch_printable_name_by_number(3, 1), "UNKNOWN!");
  EXPECT_EQ(quib_arch_octets_per_byte(QUIB_ARCH_SPARC, 1), 1u);
  EXPECT_EQ(quib_arch_octets_per_byte(99, 1), 1u);
}

TEST(QuibArch, SettingByNumber) {
  quib* f = _quib_new_object();
  ASSERT_NE(f, nullptr);
  EXPECT_TRUE(quib_arch_set_by_number(f, QUIB_ARCH_SPARC, 0));
  EXPECT_EQ(quib_file_mach(f), 1u);
  EXPECT_TRUE(quib_arch_set_by_number(f, QUIB_ARCH_SPARC, 7));
  EXPECT_STREQ(quib_arch_printable_name_of_file(f), "sparc:v9");
  EXPECT_EQ(quib_file_arch(f), QUIB_ARCH_SPARC);
  EXPECT_EQ(quib_file_bits_per_address(f), 64);
  EXPECT_EQ(quib_file_bits_per_byte(f), 8);
  quib_set_error(QUIB_ERR_NONE);
  // An invalid machine fails with QUIB_ERR_BAD_VALUE and leaves the file on the unknown
  // descriptor.
  EXPECT_FALSE(quib_arch_set_by_number(f, QUIB_ARCH_SPARC, 99));
  EXPECT_EQ(quib_error_code(), QUIB_ERR_BAD_VALUE);
  EXPECT_EQ(quib_file_arch_info(f), &quib_arch_unknown);
  quib_file_set_arch_info(f, quib_arch_list);
  EXPECT_EQ(quib_file_mach(f), 1u);
  EXPECT_TRUE(quib_close_without_writing(f));
}

TEST(QuibArch, Compatibility) {
  const quib_arch* sparc = quib_arch_find_by_name("sparc");
  const quib_arch* v8plusa = quib_arch_find_by_name("sparc:v8plusa");
  const quib_arch* v8plus = quib_arch_find_by_name("sparc:v8plus");
  const quib_arch* v9 = quib_arch_find_by_name("sparc:v9");
  // Either order gives the more specific descriptor; v8plus and v9 are incompatible and give null.
  EXPECT_EQ(sparc->compatible(sparc, v8plusa), v8plusa);
  EXPECT_EQ(sparc->compatible(v8plusa, sparc), v8plusa);
  EXPECT_EQ(sparc->compatible(sparc, sparc), sparc);
  EXPECT_EQ(sparc->compatible(v8plus, v9), nullptr);
  EXPECT_EQ(quib_arch_compatible_default(&quib_arch_unknown, sparc), nullptr);

  quib* a = _quib_new_object();
  quib* b = _quib_new_object();
  a->arch = v8plus;
  b->arch = v8plusa;
  EXPECT_EQ(quib_arch_compatible_of_files(a, b, false), v8plusa);
  // One side unknown: only when accepted, claimed by a plugin, or raw binary.
  b->arch = &quib_arch_unknown;
  EXPECT_EQ(quib_arch_compatible_of_files(a, b, false), nullptr);
  EXPECT_EQ(quib_arch_compatible_of_files(b, a, false), nullptr);
  // When the third argument accepts the unknown side, the result is the known side's descriptor.
  EXPECT_EQ(quib_arch_compatible_of_files(a, b, true), v8plus);
  b->plugin_state = 1;
  // A nonzero plugin_state on the unknown side also makes it accepted.
  EXPECT_EQ(quib_arch_compatible_of_files(b, a, false), v8plus);
  b->plugin_state = 0;
  // A raw binary target on the unknown side is accepted as well; the target is cleared again
  // before closing.
  b->target = &quib_binary_vec;
  EXPECT_EQ(quib_arch_compatible_of_files(a, b, false), v8plus);
  b->target = nullptr;
  EXPECT_TRUE(quib_close_without_writing(a));
  EXPECT_TRUE(quib_close_without_writing(b));
}

TEST(QuibArch, OctetsPerByteAndFill) {
  quib* f = _quib_new_object();
  f->target = &quib_elf32_sparc_vec;
  quib_section s{};
  s.flags = QUIB_SEC_ELF_OCTETS;
  EXPECT_EQ(quib_file_octets_per_byte(f, &s), 1u);
  // Without a section the result still comes back as 1.
  EXPECT_EQ(quib_file_octets_per_byte(f, nullptr), 1u);  // unknown architecture: 1
  EXPECT_TRUE(quib_arch_set_by_number(f, QUIB_ARCH_SPARC, 1));
  EXPECT_EQ(quib_file_octets_per_byte(f, nullptr), 1u);
  f->target = nullptr;
  EXPECT_TRUE(quib_close_without_writing(f));

  // Asks for 16 bytes of fill; all come back zero, and the caller frees the buffer.
  uint8_t* fill = quib_arch_list->fill(16, true, true);
  ASSERT_NE(fill, nullptr);
  for (int i = 0; i < 16; i++) EXPECT_EQ(fill[i], 0);
  free(fill);
  // The stub returns null and sets QUIB_ERR_INVALID_OPERATION.
  EXPECT_EQ(_quib_arch_stub_invalid(), nullptr);
  EXPECT_EQ(quib_error_code(), QUIB_ERR_INVALID_OPERATION);
}

}  // namespace
