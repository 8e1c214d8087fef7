// An input section's contents with its relocations applied, for final and
// relocatable links: applied fields, neutralised relocations against discarded
// sections, each relocation problem's report, failures and buffer ownership;
// and the do-little link operations.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "quib/core/quib.h"
#include "quib/core/reloc.h"
#include "quib/core/section.h"
#include "quib/core/symbol.h"
#include "quib/link/linker.h"
#include "tests/quib/link_client_fake.h"
#include "tests/quib/section_fakes.h"

using linktest::record;
using sectest::test_file;
using strings = std::vector<std::string>;

namespace {

// Fields: type, bytes, bits, right shift, bit position, overflow, negated,
// pc-relative, addend in contents, subtract offset, store addend, addend
// mask, field mask, special function, name.
constexpr reloc_howto h_abs32 = {5, 4, 32, 0, 0, QUIB_OVF_BITFIELD, 0, 0, 0, 0, 0, 0, 0xffffffff, nullptr, "ABS32"};
// An 8-bit field with unsigned overflow checking, so a relocated value above 0xff is reported; the
// final-link test gets one with an addend of 0x100.
constexpr reloc_howto h_abs8 = {1, 1, 8, 0, 0, QUIB_OVF_UNSIGNED, 0, 0, 0, 0, 0, 0, 0xff, nullptr, "ABS8U"};

// The relocations the fake vector reads for every section.
struct reloc_source {
  // Pointers into the scene's own relocs vector, handed back in this order by each read.
  std::vector<quib_reloc*> relocs;
  // Counted so a test can show that the relocations were never read.
  int read_calls = 0;
  int64_t bound_result = 0;  // when not 0, given by the bound instead of the count's size
};
// One instance shared by the target's hook functions, which get no scene pointer; each scene
// constructor resets it, so relocations from an earlier test do not carry over.
reloc_source& source() {
  static reloc_source s;
  return s;
}

// Asks for room for every pointer plus the closing null: two relocations give (2 + 1) *
// sizeof(quib_reloc*), which is 24 bytes with 8-byte pointers. With none it returns 0, and the
// tests then expect no read at all.
int64_t fake_reloc_bound(quib*, quib_section*) {
  if (source().bound_result) return source().bound_result;
  size_t n = source().relocs.size();
  return n ? static_cast<int64_t>((n + 1) * sizeof(quib_reloc*)) : 0;
}
// Fills the caller's array and ends it with a null at index n, so the array needs n + 1 slots,
// which is what the bound above asks for; returns the count without the null.
int64_t fake_read_relocs(quib*, quib_section*, quib_reloc** array, quib_symbol**) {
  source().read_calls++;
  size_t n = source().relocs.size();
  for (size_t i = 0; i < n; i++) array[i] = source().relocs[i];
  array[n] = nullptr;
  return static_cast<int64_t>(n);
}

// Built once from the big-endian section target, with only the two relocation hooks swapped in;
// being static, its address stays valid for every scene's input file.
const quib_target& reloc_target() {
  static const quib_target t = [] {
    quib_target v = sectest::make_section_target("fake-elf-relocs", QUIB_FLAVOUR_ELF, QUIB_ENDIAN_BIG);
    v.relocs_upper_bound = fake_reloc_bound;
    v.read_relocs = fake_read_relocs;
    return v;
  }();
  return t;
}

// An input in.o with a 16-byte in-memory .text, a .data and a link-once section whose output is
// the absolute section, mapped onto an output "out" through a link order that names .text.
struct scene {
  linktest::record_scope rs;
  sectest::log_scope ls;
  test_file in{&reloc_target()};
  test_file out{&sectest::big_target(), QUIB_DIR_WRITE};
  quib_link_context link{};
  // Output sections at 0x1000 and 0x4000: relocations are resolved against these addresses, not
  // against the input sections.
  quib_section out_text{}, out_data{};
  // The output sections belong to no file here: their extra facts are the scene's.
  quib_section_extra out_text_extra{}, out_data_extra{};
  quib_section* text;
  quib_section* data;
  quib_section* gone;
  // d is defined at 4 in .data, u is undefined, and f lives in the section mapped to the absolute
  // section.
  quib_symbol defined{}, undefined{}, discarded{};
  // Relocations reach their symbol through a slot, a pointer to the symbol pointer; no_symbol is a
  // slot holding null, for a relocation with no symbol.
  quib_symbol* defined_slot = &defined;
  quib_symbol* undefined_slot = &undefined;
  quib_symbol* discarded_slot = &discarded;
  quib_symbol* no_symbol = nullptr;
  // The contents of .text, read as big-endian like the target.
  uint8_t bytes[16] = {};
  std::vector<quib_reloc> relocs;
  // Where a relocatable run stores the relocations it keeps for the output .text.
  quib_reloc* out_relocs[8] = {};
  quib_link_order order{};

  scene() {
    // Clears the relocations, the read count and the bound override left by the previous test.
    source() = reloc_source{};
    in->name = "in.o";
    out->name = "out";
    text = quib_section_create_with_flags(in, ".text", QUIB_SEC_CODE | QUIB_SEC_HAS_CONTENTS | QUIB_SEC_IN_MEMORY);
    data = quib_section_create_with_flags(in, ".data", QUIB_SEC_DATA | QUIB_SEC_HAS_CONTENTS);
    gone = quib_section_create_with_flags(in, ".gnu.linkonce.t.f", QUIB_SEC_CODE | QUIB_SEC_LINK_ONCE);
    // With contents set and QUIB_SEC_IN_MEMORY, the library takes .text's bytes from this array.
    text->size = sizeof bytes;
    text->contents = bytes;
    out_text.name = ".text";
    out_text.vma = 0x1000;
    out_text.extra = &out_text_extra;
    // Gives a relocatable run somewhere to put the relocations it passes to the output.
    out_text_extra.out_relocs = out_relocs;
    out_data.extra = &out_data_extra;
    out_data.vma = 0x4000;
    text->output_section = &out_text;
    data->output_section = &out_data;
    // With vma 0x4000 and offset 0x10, d (value 4) lands at 0x4000 + 0x10 + 4 = 0x4014, the word
    // several tests expect.
    data->output_offset = 0x10;
    // Mapping the link-once section to the absolute section is what makes relocations against f
    // count as pointing into a discarded section.
    gone->output_section = quib_abs_section;
    defined = quib_symbol{in.f, "d", 4, QUIB_SYM_GLOBAL, data, {}};
    undefined = quib_symbol{in.f, "u", 0, QUIB_SYM_GLOBAL, quib_und_section, {}};
    discarded = quib_symbol{in.f, "f", 0, QUIB_SYM_GLOBAL, gone, {}};
    // Client callbacks append one line per call to record(), which the tests compare.
    link.client_ops = &linktest::recording_ops();
    link.output = out;
    order.kind = QUIB_LINK_ORDER_SECTION;
    order.input_section = text;
    // Keeps the vector from reallocating for up to eight relocations, so the pointers already
    // stored in source() stay valid.
    relocs.reserve(8);
  }
  // Adds the relocation both to the scene's storage and to what the next read returns.
  void reloc(quib_symbol** slot, uint64_t address, int64_t addend, const reloc_howto* howto = &h_abs32) {
    relocs.push_back(quib_reloc{slot, address, addend, howto});
    source().relocs.push_back(&relocs.back());
  }
  // A null buffer makes the library allocate the result, which the caller frees; a given buffer is
  // filled and returned as it is.
  uint8_t* run(uint8_t* buffer, bool relocatable) {
    return _quib_generic_relocated_contents(out, &link, &order, buffer, relocatable, nullptr);
  }
  // Reads a big-endian 32-bit field at a byte offset.
  static uint32_t word(const uint8_t* p, uint64_t at) { return static_cast<uint32_t>(quib_get_be32(p + at)); }
};

TEST(QuibRelocatedContents, WithoutRelocationsTheContentsAsRead) {
  scene s;
  // A nonzero byte, so the comparison shows the contents were really copied.
  s.bytes[3] = 7;
  uint8_t* data = s.run(nullptr, false);
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(memcmp(data, s.bytes, sizeof s.bytes), 0);
  // With no relocations the bound is 0 and the relocations are not read.
  EXPECT_EQ(source().read_calls, 0);
  free(data);
}

TEST(QuibRelocatedContents, FinalLinkAppliesAndReports) {
  scene s;
  // Applied: d's address 0x4014 plus addend 2 gives 0x4016 at offset 4.
  s.reloc(&s.defined_slot, 4, 2);
  // Each reference to an undefined symbol is reported on its own, with the offset it sits at.
  s.reloc(&s.undefined_slot, 8, 0);
  s.reloc(&s.undefined_slot, 12, 0);
  // The result does not fit eight bits, so an overflow is reported; the run still succeeds.
  s.reloc(&s.defined_slot, 0, 0x100, &h_abs8);
  uint8_t buffer[16];
  uint8_t* data = s.run(buffer, false);
  ASSERT_EQ(data, buffer);
  EXPECT_EQ(scene::word(data, 4), 0x4000u + 0x10 + 4 + 2);
  EXPECT_EQ(record().calls, (strings{"undefined u in.o .text 8 error", "undefined u in.o .text 12 error",
                                     "overflow - d ABS8U 256 in.o .text 0"}));
  // A final link leaves no relocations on the output section.
  EXPECT_EQ(s.out_text.reloc_count, 0u);
}

TEST(QuibRelocatedContents, DiscardedSectionsNeutraliseRelocations) {
  for (bool relocatable : {false, true}) {
    scene s;
    // Fills the contents with 0xff so a cleared field shows as 0.
    memset(s.bytes, 0xff, sizeof s.bytes);
    // Against the discarded section: in both link kinds the field is cleared and the relocation
    // becomes a none relocation against the absolute symbol with addend 0.
    s.reloc(&s.discarded_slot, 4, 9);
    // An ordinary relocation after it, to show that a relocatable link keeps both, in order.
    s.reloc(&s.defined_slot, 8, 0);
    uint8_t* data = s.run(nullptr, relocatable);
    ASSERT_NE(data, nullptr) << relocatable;
    EXPECT_EQ(scene::word(data, 4), 0u) << relocatable;
    quib_reloc& r = s.relocs[0];
    EXPECT_EQ(r.howto, &quib_howto_none);
    EXPECT_EQ(r.symbol_slot, quib_abs_section->symbol_slot);
    EXPECT_EQ(r.addend, 0);
    if (relocatable) {
      ASSERT_EQ(s.out_text.reloc_count, 2u);
      EXPECT_EQ(s.out_relocs[0], &s.relocs[0]);
      EXPECT_EQ(s.out_relocs[1], &s.relocs[1]);
    }
    // Neutralising raises no report.
    EXPECT_TRUE(record().calls.empty()) << relocatable;
    free(data);
  }
  // In .debug_ranges bit 0 stays set, so the cleared pair does not end the list.
  scene s;
  quib_section_rename(s.text, ".debug_ranges");
  s.text->flags |= QUIB_SEC_DEBUGGING;
  s.reloc(&s.discarded_slot, 0, 0);
  uint8_t* data = s.run(nullptr, false);
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(scene::word(data, 0), 1u);
  free(data);
}

TEST(QuibRelocatedContents, StandaloneDebugRelocationDropsUndefinedSymbols) {
  scene s;
  s.text->flags |= QUIB_SEC_DEBUGGING;
  // The output is the input itself and it is also the first input, the setting for relocating one
  // file's debugging sections on their own.
  s.link.output = s.in;
  s.link.first_input = s.in;
  // Preset, so a 0 afterwards shows the field was overwritten, addend 5 included.
  s.bytes[11] = 0x33;
  s.reloc(&s.undefined_slot, 8, 5);
  uint8_t* data = s.run(nullptr, false);
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(scene::word(data, 8), 0u);
  EXPECT_TRUE(record().calls.empty());
  free(data);
}

// Set by each case before its run and read back by fixed_status.
quib_reloc_status special_status;
// A special function that hands the library a fixed message and the case's status, whatever the
// relocation.
quib_reloc_status fixed_status(quib*, quib_reloc*, quib_symbol*, void*, quib_section*, quib*, char** message) {
  *message = const_cast<char*>("odd place");
  return special_status;
}

TEST(QuibRelocatedContents, ProblemsAndFailures) {
  reloc_howto special = h_abs32;
  special.special_fn = fixed_status;
  struct {
    const char* what;
    quib_reloc_status status;  // of the special function; QUIB_RS_OK: none
    bool missing_symbol;
    uint64_t address;
    bool fails;
    const char* call;    // to the link client, or none
    const char* report;  // the library's own message, or none
  } cases[] = {
      // As the ELF link says it, with its error code.
      {"past the end", QUIB_RS_OK, false, 14, true, nullptr, "in.o(.text+0xe): ABS32 relocation outside the section"},
      {"not supported", QUIB_RS_NOT_SUPPORTED, false, 0, true,
       "error %X%P: %pB(%pA): relocation \"%pR\" is not supported\n | out | .text | ptr", nullptr},
      {"missing symbol", QUIB_RS_OK, true, 6, true,
       "error %X%P: %pB(%pA): error: relocation for offset %V has no value\n | out | .text | 6", nullptr},
      {"dangerous", QUIB_RS_DANGEROUS, false, 0, false, "dangerous odd place in.o .text 0", nullptr},
      {"unrecognised", QUIB_RS_OTHER, false, 0, false,
       "error %X%P: %pB(%pA): relocation \"%pR\" returns an unrecognized value %x\n | out | .text | ptr | 7", nullptr},
  };
  // Every case runs once with a library-allocated buffer and once with the caller's own.
  for (auto& c : cases) {
    for (bool own_buffer : {false, true}) {
      scene s;
      quibtest::capture_messages capture;
      // Cleared so the error code checked below comes from this run.
      quib_set_error(QUIB_ERR_NONE);
      special_status = c.status;
      // The case's relocation comes first; past the end means offset 14 plus a 4-byte field, which
      // reaches byte 18 of a 16-byte section. The special howto is used only when the case gives a
      // status.
      s.reloc(c.missing_symbol ? &s.no_symbol : &s.defined_slot, c.address, 0,
              c.status == QUIB_RS_OK ? &h_abs32 : &special);
      // Applied only if processing gets past the first relocation: 0x4014 at offset 0.
      s.reloc(&s.defined_slot, 0, 0);
      uint8_t buffer[16];
      uint8_t* data = s.run(own_buffer ? buffer : nullptr, false);
      EXPECT_EQ(data == nullptr, c.fails) << c.what;
      EXPECT_EQ(record().calls, c.call ? strings{c.call} : strings{}) << c.what;
      EXPECT_EQ(quibtest::captured_messages(), c.report ? strings{c.report} : strings{}) << c.what;
      // Only the library's own reports are expected to set the error code.
      if (c.report) EXPECT_EQ(quib_error_code(), QUIB_ERR_BAD_VALUE) << c.what;
      if (!c.fails) {
        // Processing went on to the next relocation.
        EXPECT_EQ(scene::word(data, 0), 0x4014u) << c.what;
        // Only a library-allocated result is freed.
        if (!own_buffer) free(data);
      } else if (own_buffer) {
        buffer[0] = 1;  // the caller's buffer is still the caller's
      }
    }
  }
}

// A negative bound fails the run before any read.
TEST(QuibRelocatedContents, UnreadableRelocationsFail) {
  scene s;
  source().bound_result = -1;
  EXPECT_EQ(s.run(nullptr, false), nullptr);
  EXPECT_EQ(source().read_calls, 0);
}

// ---- the do-little operations ----

TEST(QuibGenericLinkOps, RelaxFlagsAndRelocs) {
  scene s;
  bool again = true;
  // Outside a relocatable link, relaxing succeeds, asks for no further pass and reports nothing.
  EXPECT_TRUE(_quib_generic_relax(s.in, s.text, &s.link, &again));
  EXPECT_FALSE(again);
  EXPECT_TRUE(record().calls.empty());
  // In a relocatable link the client gets a fatal message, yet the call still returns true and
  // asks for no further pass.
  s.link.output_kind = QUIB_OUTPUT_RELOCATABLE;
  again = true;
  EXPECT_TRUE(_quib_generic_relax(s.in, s.text, &s.link, &again));
  EXPECT_FALSE(again);
  EXPECT_EQ(record().calls, strings{"error %P%F: --relax and -r may not be used together\n"});

  // Collecting and merging do nothing and succeed.
  EXPECT_TRUE(_quib_generic_gc(s.out, &s.link));
  EXPECT_TRUE(_quib_generic_merge(s.out, &s.link));

  quibtest::capture_messages cm;
  // Without flag information the check passes silently; with any, it fails with a message.
  EXPECT_TRUE(_quib_generic_section_flags_check(&s.link, nullptr, s.text));
  EXPECT_TRUE(quibtest::captured_messages().empty());
  EXPECT_FALSE(_quib_generic_section_flags_check(&s.link, reinterpret_cast<quib_flag_info*>(&again), s.text));
  EXPECT_EQ(quibtest::captured_messages(), strings{"INPUT_SECTION_FLAGS are not supported"});

  quib_reloc* array[2] = {};
  // Records the array and count on the output section and sets QUIB_SEC_RELOC.
  _quib_generic_set_relocs(s.out, &s.out_data, array, 2);
  EXPECT_EQ(quib_section_extra_of(&s.out_data).out_relocs, array);
  EXPECT_EQ(s.out_data.reloc_count, 2u);
  EXPECT_TRUE(s.out_data.flags & QUIB_SEC_RELOC);
  // A zero count clears QUIB_SEC_RELOC again.
  _quib_generic_set_relocs(s.out, &s.out_data, nullptr, 0);
  EXPECT_EQ(s.out_data.reloc_count, 0u);
  EXPECT_FALSE(s.out_data.flags & QUIB_SEC_RELOC);
}

}  // namespace
