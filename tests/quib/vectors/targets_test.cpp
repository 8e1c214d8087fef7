// The target vectors and the registry: vector properties, lookup by name and
// by triplet, the default vector, the vector a file is to use, target
// information, listing, searching and flavour names.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "quib/core/quib.h"

namespace {

// Saves quib_default_target when constructed and puts it back on destruction. This keeps a test
// that changes the global default from affecting later tests.
struct default_restorer {
  const quib_target* saved = quib_default_target;
  ~default_restorer() { quib_default_target = saved; }
};

// Sets VETHRATARGET for one scope, or clears it when given null. The destructor always unsets the
// variable instead of restoring an earlier value.
struct env_scope {
  explicit env_scope(const char* value) {
    if (value)
      setenv("VETHRATARGET", value, 1);
    else
      unsetenv("VETHRATARGET");
  }
  ~env_scope() { unsetenv("VETHRATARGET"); }
};

// Each row gives one vector's expected fields. Rows with an index below
// QUIB_TARGET_REGISTRY_LENGTH must sit in that registry slot, in row order. Later rows, the sol2
// and vxworks flavours, must be absent from the registry (index -1).
TEST(QuibTargets, RegistryOrderAndProperties) {
  struct row {
    const quib_target* vector;
    const char* name;
    uint32_t flavour, data, header, file_flags, section_flags;
    char pad;
    uint8_t name_max, priority;
    // elf32-little and elf32-big name each other as twin. Every other vector has none.
    const quib_target* twin;
  };
  const row rows[] = {
      {&quib_elf32_sparc_vec, "elf32-sparc", 5, 0, 0, 0xcec1ff, 0x3c1a13f, '/', 15, 1, nullptr},
      {&quib_elf32_little_vec, "elf32-little", 5, 1, 1, 0xcec1ff, 0x3c1a13f, '/', 15, 2, &quib_elf32_big_vec},
      {&quib_elf32_big_vec, "elf32-big", 5, 0, 0, 0xcec1ff, 0x3c1a13f, '/', 15, 2, &quib_elf32_little_vec},
      {&quib_srec_vec, "srec", 7, 2, 2, 0x1bf, 0x177, ' ', 16, 0, nullptr},
      {&quib_symbolsrec_vec, "symbolsrec", 7, 2, 2, 0x1bf, 0x177, ' ', 16, 0, nullptr},
      {&quib_verilog_vec, "verilog", 8, 2, 2, 0x1bf, 0x177, ' ', 16, 0, nullptr},
      {&quib_tekhex_vec, "tekhex", 6, 2, 2, 0x1bf, 0x177, ' ', 16, 0, nullptr},
      {&quib_binary_vec, "binary", 0, 2, 2, 0x2, 0x17b, ' ', 16, 255, nullptr},
      {&quib_ihex_vec, "ihex", 9, 2, 2, 0x0, 0x103, ' ', 16, 0, nullptr},
      {&quib_plugin_vec, "plugin", 0, 1, 1, 0x1ff, 0x177, '/', 15, 255, nullptr},
      {&quib_elf32_sparc_sol2_vec, "elf32-sparc-sol2", 5, 0, 0, 0xcec1ff, 0x3c1a13f, '/', 15, 1, nullptr},
      {&quib_elf32_sparc_vxworks_vec, "elf32-sparc-vxworks", 5, 0, 0, 0xcec1ff, 0x3c1a13f, '/', 15, 1, nullptr},
  };
  for (size_t i = 0; i < sizeof rows / sizeof rows[0]; i++) {
    const row& r = rows[i];
    const quib_target& t = *r.vector;
    SCOPED_TRACE(r.name);
    EXPECT_STREQ(t.name, r.name);
    EXPECT_EQ(t.flavour, r.flavour);
    EXPECT_EQ(t.data_order, r.data);
    EXPECT_EQ(t.header_order, r.header);
    EXPECT_EQ(t.allowed_file_flags, r.file_flags);
    EXPECT_EQ(t.allowed_section_flags, r.section_flags);
    // Every vector is expected to have leading_char 0 and keep_all_section_symbols set, so these
    // two fields need no columns in the table.
    EXPECT_EQ(t.leading_char, 0);
    EXPECT_EQ(t.member_name_pad, r.pad);
    EXPECT_EQ(t.member_name_max, r.name_max);
    EXPECT_EQ(t.probe_priority, r.priority);
    EXPECT_TRUE(t.keep_all_section_symbols);
    EXPECT_EQ(t.twin, r.twin);
    if (i < QUIB_TARGET_REGISTRY_LENGTH)
      EXPECT_EQ(quib_target_registry[i], r.vector);
    else
      EXPECT_EQ(_quib_target_registry_index(r.vector), -1);
  }
  // The registry is null-terminated: the slot just past its length must hold nullptr.
  EXPECT_EQ(quib_target_registry[QUIB_TARGET_REGISTRY_LENGTH], nullptr);
}

// Loops over the twelve vectors from the table above.
TEST(QuibTargets, EverySlotIsFilledAndByteOrderFollowsTheVector) {
  // The first byte 0x81 has its top bit set, so a signed 16-bit read shows the byte order.
  // Big-endian gives 0x8102 - 0x10000 = -0x7efe, and little-endian gives 0x0281.
  const unsigned char bytes[8] = {0x81, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08};
  for (const quib_target* t :
       {&quib_elf32_sparc_vec, &quib_elf32_little_vec, &quib_elf32_big_vec, &quib_srec_vec, &quib_symbolsrec_vec,
        &quib_verilog_vec, &quib_tekhex_vec, &quib_binary_vec, &quib_ihex_vec, &quib_plugin_vec,
        &quib_elf32_sparc_sol2_vec, &quib_elf32_sparc_vxworks_vec}) {
    SCOPED_TRACE(t->name);
    // The operation table runs from data_get_u64 to read_dynamic_relocs, 106 pointers.
    const char* first = reinterpret_cast<const char*>(&t->data_get_u64);
    const char* last = reinterpret_cast<const char*>(&t->read_dynamic_relocs);
    size_t slots = static_cast<size_t>(last - first) / sizeof(void*) + 1;
    EXPECT_EQ(slots, 106u);
    for (size_t i = 0; i < slots; i++) {
      void* p;
      memcpy(&p, first + i * sizeof(void*), sizeof p);
      EXPECT_NE(p, nullptr) << "slot " << i;
    }
    // The header getter is also checked against data_order. This holds because header and data
    // order are equal in every row of the table above.
    bool little = t->data_order == QUIB_ENDIAN_LITTLE;
    EXPECT_EQ(t->data_get_u32(bytes), little ? 0x04030281u : 0x81020304u);
    EXPECT_EQ(t->header_get_s16(bytes), little ? 0x0281 : -0x7efe);
    unsigned char out[8] = {};
    // A big-endian store writes the most significant byte first, giving out[0] == 0x01. A
    // little-endian store writes the least significant first, giving 0x08.
    t->data_put_64(0x0102030405060708u, out);
    EXPECT_EQ(out[0], little ? 0x08 : 0x01);
  }
}

TEST(QuibTargets, LookupByNameAndTriplet) {
  EXPECT_EQ(_quib_target_by_name("elf32-sparc"), &quib_elf32_sparc_vec);
  EXPECT_EQ(_quib_target_by_name("ihex"), &quib_ihex_vec);
  EXPECT_EQ(_quib_target_by_name("plugin"), &quib_plugin_vec);
  // A triplet resolves to a vector as well as a plain vector name does.
  EXPECT_EQ(_quib_target_by_name("sparc-tovrin-elf"), &quib_elf32_sparc_vec);
  // Through the entry after its own, which names no vector.
  EXPECT_EQ(_quib_target_by_name("sparc-foo-linux-abc"), &quib_elf32_sparc_vec);
  EXPECT_EQ(_quib_target_by_name("sparcv9-x-linux-y"), &quib_elf32_sparc_vec);
  // Names are matched case-sensitively. A bare architecture name is not a triplet, and the flavour
  // vectors cannot be found by name. The error is reset first, so INVALID_TARGET must come from
  // this lookup.
  for (const char* unknown : {"elf32-sparc-sol2", "elf32-sparc-vxworks", "ELF32-SPARC", "sparc", "mips-x-y", ""}) {
    quib_set_error(QUIB_ERR_NONE);
    EXPECT_EQ(_quib_target_by_name(unknown), nullptr) << unknown;
    EXPECT_EQ(quib_error_code(), QUIB_ERR_INVALID_TARGET) << unknown;
  }
}

TEST(QuibTargets, DefaultVector) {
  default_restorer restore;
  EXPECT_EQ(quib_default_target, &quib_elf32_sparc_vec);
  // quib_target_default_set accepts a triplet as well as a vector name.
  EXPECT_TRUE(quib_target_default_set("sparc-tovrin-elf"));
  EXPECT_EQ(quib_default_target, &quib_elf32_sparc_vec);
  EXPECT_TRUE(quib_target_default_set("srec"));
  EXPECT_EQ(quib_default_target, &quib_srec_vec);
  quib_set_error(QUIB_ERR_NONE);
  // A failed set leaves the previous default, here srec, in place.
  EXPECT_FALSE(quib_target_default_set("no-such-target"));
  EXPECT_EQ(quib_error_code(), QUIB_ERR_INVALID_TARGET);
  EXPECT_EQ(quib_default_target, &quib_srec_vec);
}

// With no name and VETHRATARGET unset or "default", the default vector is chosen and
// target_defaulted is set. A real name in the environment is used and clears the flag, and a name
// passed in overrides the environment.
TEST(QuibTargets, TargetForFile) {
  default_restorer restore;
  quib* f = _quib_new_object();
  ASSERT_NE(f, nullptr);
  {
    env_scope env(nullptr);
    EXPECT_EQ(quib_target_for_file(nullptr, f), &quib_elf32_sparc_vec);
    EXPECT_TRUE(f->target_defaulted);
    EXPECT_EQ(f->target, &quib_elf32_sparc_vec);
  }
  {
    env_scope env("default");
    // The flag is cleared first so that the call below must set it again.
    f->target_defaulted = 0;
    EXPECT_EQ(quib_target_for_file(nullptr, f), &quib_elf32_sparc_vec);
    EXPECT_TRUE(f->target_defaulted);
  }
  {
    env_scope env("srec");
    EXPECT_EQ(quib_target_for_file(nullptr, f), &quib_srec_vec);
    EXPECT_FALSE(f->target_defaulted);
    EXPECT_EQ(f->target, &quib_srec_vec);
    // A name given wins over the environment.
    EXPECT_EQ(quib_target_for_file("ihex", f), &quib_ihex_vec);
    EXPECT_EQ(quib_target_for_file("default", f), &quib_elf32_sparc_vec);
    EXPECT_TRUE(f->target_defaulted);
  }
  {
    env_scope env(nullptr);
    EXPECT_EQ(quib_target_for_file("nonsense", f), nullptr);
    EXPECT_EQ(quib_error_code(), QUIB_ERR_INVALID_TARGET);
    // The failed lookup clears target_defaulted, which the explicit "default" had set, but leaves
    // f->target as it was.
    EXPECT_FALSE(f->target_defaulted);
    EXPECT_EQ(f->target, &quib_elf32_sparc_vec);  // unchanged by a failed lookup
    // A null file is accepted: the vector is still returned.
    EXPECT_EQ(quib_target_for_file("tekhex", nullptr), &quib_tekhex_vec);
  }
  EXPECT_TRUE(quib_close_without_writing(f));
}

// The environment is cleared so that VETHRATARGET cannot change the lookup. An unknown name
// returns null and resets every out-parameter: big false, leading -1, arch null.
TEST(QuibTargets, TargetInfo) {
  env_scope env(nullptr);
  bool big = false;
  int leading = 0;
  const char* arch = "x";
  EXPECT_EQ(quib_target_info("elf32-sparc", nullptr, &big, &leading, &arch), &quib_elf32_sparc_vec);
  EXPECT_TRUE(big);
  EXPECT_EQ(leading, 0);
  EXPECT_STREQ(arch, "sparc");

  EXPECT_EQ(quib_target_info("elf32-little", nullptr, &big, &leading, &arch), &quib_elf32_little_vec);
  EXPECT_FALSE(big);
  // elf32-little reports no architecture, so arch is overwritten with null instead of left as
  // "sparc".
  EXPECT_EQ(arch, nullptr);

  EXPECT_EQ(quib_target_info("nonsense", nullptr, &big, &leading, &arch), nullptr);
  EXPECT_FALSE(big);
  EXPECT_EQ(leading, -1);
  EXPECT_EQ(arch, nullptr);
}

// A found match is written through the last argument.
TEST(QuibTargets, ArchitectureNameInList) {
  const char* list[] = {"sparc", "sparc:v9", "sparc:v8plusa", nullptr};
  const char* found = nullptr;
  EXPECT_TRUE(_quib_arch_name_in_list("v9", list, &found));
  EXPECT_STREQ(found, "sparc:v9");
  EXPECT_TRUE(_quib_arch_name_in_list("sparc", list, &found));
  EXPECT_STREQ(found, "sparc");
  // A match must end the entry and start at its beginning or after a ':'.
  EXPECT_FALSE(_quib_arch_name_in_list("v8plus", list, &found));
  EXPECT_FALSE(_quib_arch_name_in_list("parc", list, &found));
  EXPECT_FALSE(_quib_arch_name_in_list("sparc-sol2", list, &found));
}

// quib_target_names returns a malloc'd, null-terminated array of the ten registry names, which the
// caller frees. The sol2 and vxworks flavours are not in it.
TEST(QuibTargets, NamesSearchAndFlavours) {
  const char** names = quib_target_names();
  ASSERT_NE(names, nullptr);
  const char* expected[] = {"elf32-sparc", "elf32-little", "elf32-big", "srec", "symbolsrec",
                            "verilog",     "tekhex",       "binary",    "ihex", "plugin"};
  for (size_t i = 0; i < 10; i++) EXPECT_STREQ(names[i], expected[i]);
  EXPECT_EQ(names[10], nullptr);
  free(names);

  auto little = [](const quib_target* t, void*) { return t->data_order == QUIB_ENDIAN_LITTLE ? 1 : 0; };
  // The search returns the first registry vector for which the callback is nonzero. elf32-sparc is
  // big-endian, so elf32-little is the first little-endian match.
  EXPECT_EQ(quib_target_search(little, nullptr), &quib_elf32_little_vec);
  auto none = [](const quib_target*, void*) { return 0; };
  EXPECT_EQ(quib_target_search(none, nullptr), nullptr);

  EXPECT_STREQ(quib_flavour_name(QUIB_FLAVOUR_UNKNOWN), "unknown file format");
  EXPECT_STREQ(quib_flavour_name(QUIB_FLAVOUR_ELF), "ELF");
  EXPECT_STREQ(quib_flavour_name(QUIB_FLAVOUR_SYM), "SYM");
  EXPECT_STREQ(quib_flavour_name(QUIB_FLAVOUR_MACH_O), "MACH_O");
}

// An out-of-range flavour makes the process exit with code 1 after an internal-error message
// naming quib_flavour_name. That is why this runs as a death test.
TEST(QuibTargetsDeathTest, FlavourOutOfRangeIsAnInternalError) {
  EXPECT_EXIT(quib_flavour_name(18), testing::ExitedWithCode(1), "internal error.*quib_flavour_name");
}

}  // namespace
