// The ELF back-end record (defaults, flag-word layout, dispatchers of empty
// hooks) and the per-file and per-section ELF records: allocation by file
// direction, back-end extensions, core blocks and the new-section hook.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

#include "quib/core/reloc.h"
#include "quib/core/symbol.h"
#include "quib/elf/elf.h"
#include "quib/sparc/elf32-sparc.h"
#include "tests/quib/elf_fakes.h"

namespace {

using elftest::elf_vectors;

// Copies the raw bytes of the bit-field record into one word, so a whole flag layout can be
// compared as a single number; this needs elf_backend_flags to be at least four bytes and takes
// bit positions as the compiler lays them out.
uint32_t flag_word(const elf_backend_flags& f) {
  uint32_t w;
  memcpy(&w, &f, sizeof w);
  return w;
}

// Because the record is built with constexpr, elf_backend_defaults must be usable at compile time;
// the test then checks each field of the generic record one by one.
TEST(ElfBackendRecord, DefaultsAreTheGenericRecordsValues) {
  constexpr elf_backend_hooks b = elf_backend_defaults();
  EXPECT_EQ(0x01184038u, flag_word(b.flags));
  EXPECT_EQ(2u, elf_backend_plt_alignment(&b));
  EXPECT_EQ(0u, b.arch);
  EXPECT_EQ(41u, b.target_id);
  EXPECT_EQ(0u, b.target_os);
  EXPECT_EQ(0u, b.machine_code);
  EXPECT_EQ(0u, b.osabi);
  EXPECT_EQ(1u, b.max_page_size);
  EXPECT_EQ(1u, b.min_page_size);
  EXPECT_EQ(1u, b.common_page_size);
  EXPECT_EQ(0u, b.load_align);
  // With load_align at 0 the accessor takes max_page_size, which is 1 here; the hooks test below
  // sets load_align to 0x100 with a maximum of 0x10000 and gets 0x100, so a nonzero load_align
  // wins over the page size.
  EXPECT_EQ(1u, elf_backend_load_align(&b));  // 0 means the maximum page size
  EXPECT_EQ(QUIB_SEC_ALLOC | QUIB_SEC_LOAD | QUIB_SEC_HAS_CONTENTS | QUIB_SEC_IN_MEMORY | QUIB_SEC_LINKER_CREATED,
            b.dynamic_section_flags);
  EXPECT_EQ(0u, b.eh_frame_suffixed_ok);
  EXPECT_EQ(nullptr, b.plt_reloc_section_name);
  EXPECT_EQ(0u, b.alt_machine_1);
  EXPECT_EQ(0u, b.alt_machine_2);
  EXPECT_EQ(&elf32_class_table, b.class_table);
  EXPECT_EQ(nullptr, b.special_sections);
  EXPECT_EQ(0u, b.got_header_size);
  EXPECT_EQ(nullptr, b.attributes_vendor);
  EXPECT_EQ(nullptr, b.attributes_section_name);
  EXPECT_EQ(0x6ffffff5u, b.attributes_section_type);
  EXPECT_EQ(1u, b.static_tls_align);
  EXPECT_EQ(16u, b.stack_align);
  EXPECT_EQ(0u, b.strtab_flags);
  EXPECT_EQ(nullptr, b.rela_to_howto);
  EXPECT_EQ(nullptr, b.secondary_relocs_write);
}

// Each case sets one field on a zeroed record and expects exactly one bit, which pins the layout;
// bits 1, 12, 14 and 15 have no single-bit field here. plt_alignment is a multi-bit field starting
// at bit 13: value 1 lands on bit 13 and value 8 on bit 16, so it spans bits 13 to 16.
TEST(ElfBackendRecord, EveryFlagSitsAtItsBit) {
  struct flag_case {
    int bit;
    std::function<void(elf_backend_flags&)> set;
  };
  const flag_case cases[] = {
      {0, [](elf_backend_flags& f) { f.collects_constructors = 1; }},
      {2, [](elf_backend_flags& f) { f.rel_allowed = 1; }},
      {3, [](elf_backend_flags& f) { f.rela_allowed = 1; }},
      {4, [](elf_backend_flags& f) { f.rela_by_default = 1; }},
      {5, [](elf_backend_flags& f) { f.plt_relocs_rela = 1; }},
      {6, [](elf_backend_flags& f) { f.rela_addends_adjusted = 1; }},
      {7, [](elf_backend_flags& f) { f.dynamic_relsz_excludes_plt = 1; }},
      {8, [](elf_backend_flags& f) { f.sign_extended_addresses = 1; }},
      {9, [](elf_backend_flags& f) { f.plt_relocs_target_got_plt = 1; }},
      {10, [](elf_backend_flags& f) { f.plt_read_only = 1; }},
      {11, [](elf_backend_flags& f) { f.plt_symbol_wanted = 1; }},
      {13, [](elf_backend_flags& f) { f.plt_alignment = 1; }},
      {16, [](elf_backend_flags& f) { f.plt_alignment = 8; }},
      {17, [](elf_backend_flags& f) { f.gc_supported = 1; }},
      {18, [](elf_backend_flags& f) { f.refcounts_supported = 1; }},
      {19, [](elf_backend_flags& f) { f.got_symbol_wanted = 1; }},
      {20, [](elf_backend_flags& f) { f.dynbss_wanted = 1; }},
      {21, [](elf_backend_flags& f) { f.dynrelro_wanted = 1; }},
      {22, [](elf_backend_flags& f) { f.p_paddr_zero = 1; }},
      {23, [](elf_backend_flags& f) { f.no_page_alias = 1; }},
      {24, [](elf_backend_flags& f) { f.execstack_by_default = 1; }},
      {25, [](elf_backend_flags& f) { f.rawsize_cached = 1; }},
      {26, [](elf_backend_flags& f) { f.protected_data_external = 1; }},
      {27, [](elf_backend_flags& f) { f.dynsyms_always_renumbered = 1; }},
      {28, [](elf_backend_flags& f) { f.prpsinfo32_ugid16 = 1; }},
      {29, [](elf_backend_flags& f) { f.prpsinfo64_ugid16 = 1; }},
  };
  // Each case starts from a fresh zeroed record, so a bit set by an earlier case cannot show up in
  // a later one.
  for (const flag_case& c : cases) {
    elf_backend_flags f{};
    c.set(f);
    // The bit number is streamed into the failure message so a failing case names its bit.
    EXPECT_EQ(1u << c.bit, flag_word(f)) << "bit " << c.bit;
  }
}

// The counters are globals because the hooks are plain function pointers and cannot hold state;
// the test that uses them resets both before it starts.
int rela_calls = 0, rel_calls = 0;
// Both counting hooks bump their counter and then report success, so each call can be seen through
// the counter while the dispatcher still sees true.
bool count_rela(quib*, quib_reloc*, elf_irela*) { return ++rela_calls > 0; }
bool count_rel(quib*, quib_reloc*, elf_irela*) { return ++rel_calls > 0; }
// Fixed-answer hooks: a TLS output type, three extra program headers, and a predicate that is
// always true.
uint32_t output_type_tls(elf_isym*, uint32_t) { return STT_TLS; }
int32_t three_phdrs(quib*, quib_link_context*) { return 3; }
bool yes(quib*) { return true; }

TEST(ElfBackendRecord, EmptyHooksTakeTheirDefaults) {
  rela_calls = rel_calls = 0;
  elf_backend_hooks b = elf_backend_defaults();
  // Only the rela hook is filled, so the rel dispatcher falls back to it and rela_calls goes to 1.
  b.rela_to_howto = count_rela;
  elf_irela r{};
  EXPECT_TRUE(elf_backend_rel_to_howto(&b, nullptr, nullptr, &r));
  EXPECT_EQ(1, rela_calls);
  // Once the rel hook is filled, the dispatcher calls it instead: rel_calls becomes 1 and
  // rela_calls stays at 1.
  b.rel_to_howto = count_rel;
  EXPECT_TRUE(elf_backend_rel_to_howto(&b, nullptr, nullptr, &r));
  EXPECT_EQ(1, rela_calls);
  EXPECT_EQ(1, rel_calls);

  elf_isym s{};
  // An empty output-type hook hands back the type it was given, here STT_FUNC.
  EXPECT_EQ(STT_FUNC, elf_backend_symbol_output_type(&b, &s, STT_FUNC));
  EXPECT_EQ(0, elf_backend_extra_phdr_count(&b, nullptr, nullptr));
  EXPECT_FALSE(elf_backend_section_symbols_named(&b, nullptr));
  EXPECT_FALSE(elf_backend_locals_are_section_symbols(&b, nullptr));
  EXPECT_FALSE(elf_backend_skip_undefined_check(&b, nullptr));
  EXPECT_FALSE(elf_backend_ignore_discarded_relocs(&b, nullptr));
  // An empty name-to-flag hook answers 0 for any name, here one it cannot know.
  EXPECT_EQ(0u, elf_backend_section_flag_by_name(&b, "SHF_X"));
  // A skipped step counts as done; a filled hook answers itself.
  EXPECT_TRUE(elf_hook_or(b.final_write, true, nullptr));
  EXPECT_EQ(7, elf_hook_or(b.extra_phdr_count, 7, nullptr, nullptr));

  b.symbol_output_type = output_type_tls;
  b.extra_phdr_count = three_phdrs;
  b.section_symbols_named = yes;
  // load_align is now nonzero and smaller than max_page_size; the accessor below must return it as
  // is rather than the page size.
  b.load_align = 0x100;
  b.max_page_size = 0x10000;
  EXPECT_EQ(STT_TLS, elf_backend_symbol_output_type(&b, &s, STT_FUNC));
  EXPECT_EQ(3, elf_backend_extra_phdr_count(&b, nullptr, nullptr));
  // With the hook filled, elf_hook_or calls it and ignores the fallback 7, so the answer is the
  // hook's 3.
  EXPECT_EQ(3, elf_hook_or(b.extra_phdr_count, 7, nullptr, nullptr));
  EXPECT_TRUE(elf_backend_section_symbols_named(&b, nullptr));
  EXPECT_EQ(0x100u, elf_backend_load_align(&b));
}

// ---- per-file data ----

struct assert_counter {
  // The count lives in a function-local static because handler is a plain function pointer and
  // cannot reach an instance; every assert_counter shares it.
  static int& count() {
    static int n = 0;
    return n;
  }
  // Ignores what the assertion reports and only counts it.
  static void handler(const char*, const char*, const char*, int) { count()++; }
  // The handler that was in place before, returned by the replace call.
  quib_assert_handler saved;
  // Installing in the constructor and restoring in the destructor limits counting to the scope of
  // one assert_counter object; the count is zeroed so earlier assertions are not included.
  assert_counter() : saved(quib_replace_assert_handler(handler)) { count() = 0; }
  ~assert_counter() { quib_replace_assert_handler(saved); }
};

// Tries every direction: a file opened only for reading gets no output block, while write, both
// and even none get one.
TEST(ElfFileData, OutputBlockOnlyForFilesNotOpenForReading) {
  elf_vectors vecs;
  const struct {
    quib_direction direction;
    bool has_output;
  } cases[] = {{QUIB_DIR_READ, false}, {QUIB_DIR_WRITE, true}, {QUIB_DIR_BOTH, true}, {QUIB_DIR_NONE, true}};
  for (const auto& c : cases) {
    quib* f = elftest::new_file(&vecs.big, c.direction, QUIB_FORMAT_UNKNOWN);
    // The target id passed is 0x69 (105); only its low six bits are kept, 105 & 0x3f = 41 = 0x29,
    // as the next check shows.
    ASSERT_TRUE(elf_alloc_file_data(f, sizeof(elf_file_data), 0x69));
    elf_file_data* d = elf_data(f);
    ASSERT_NE(nullptr, d);
    EXPECT_EQ(0x29u, d->target_id);  // the low six bits
    EXPECT_EQ(0u, d->shdr_count);
    EXPECT_EQ(nullptr, d->core);
    // The direction is cast to int so gtest can print which case failed.
    EXPECT_EQ(c.has_output, d->output != nullptr) << int(c.direction);
    if (d->output) {
      // A fresh output block holds -1 for phdr_size, which is not zero, along with no segment plan
      // and a next file position of 0.
      EXPECT_EQ(-1, d->output->phdr_size);
      EXPECT_EQ(nullptr, d->output->segment_plan);
      EXPECT_EQ(0u, d->output->next_file_pos);
    }
    // Each file is torn down without producing output, including the ones opened for writing.
    quib_close_without_writing(f);
  }
}

TEST(ElfFileData, BackEndsExtendTheRecordAndSmallerSizesAreRefused) {
  elf_vectors vecs;
  quib* f = elftest::new_file(&vecs.big, QUIB_DIR_READ, QUIB_FORMAT_UNKNOWN);
  // Asks for 64 bytes beyond the base record, standing for a back end's own fields.
  const uint64_t extended = sizeof(elf_file_data) + 64;
  ASSERT_TRUE(elf_alloc_file_data(f, extended, ELF_TARGET_ID_SPARC));
  auto* raw = static_cast<uint8_t*>(f->format_data);
  // The extension bytes past elf_file_data come back zeroed, so the allocator zero-fills the whole
  // requested size and not just the ELF part.
  for (uint64_t i = sizeof(elf_file_data); i < extended; i++) EXPECT_EQ(0, raw[i]);
  // ELF_TARGET_ID_SPARC reads back as 33, the same id the SPARC records test expects.
  EXPECT_EQ(33u, elf_data(f)->target_id);
  quib_close_without_writing(f);

  // Assertions are counted only from here on; the allocations above ran under the handler that was
  // in place before.
  assert_counter asserts;
  f = elftest::new_file(&vecs.big, QUIB_DIR_READ, QUIB_FORMAT_UNKNOWN);
  // A size of 8 is smaller than the record; the allocation still succeeds, but exactly one
  // assertion fires.
  ASSERT_TRUE(elf_alloc_file_data(f, 8, 41));
  EXPECT_EQ(1, assert_counter::count());
  // The whole record is there all the same.
  elf_data(f)->output = nullptr;
  elf_data(f)->core = nullptr;
  // 41 fits in six bits, so the masked id is unchanged.
  EXPECT_EQ(41u, elf_data(f)->target_id);
  quib_close_without_writing(f);
}

// A back end with a larger record, as the SPARC one has.
bool big_record_object(quib* f) { return elf_alloc_file_data(f, sizeof(elf_file_data) + 16, ELF_TARGET_ID_SPARC); }
// Makes the vector's object setup fail, so any format that depends on it has to fail too.
bool failing_object(quib*) { return false; }

TEST(ElfFileData, ObjectAndCoreFormatsThroughTheVector) {
  elf_vectors vecs;
  // The default vector gives the generic record: target id 41 and no core block.
  quib* f = elftest::new_file(&vecs.big, QUIB_DIR_WRITE, QUIB_FORMAT_OBJECT);
  ASSERT_NE(nullptr, elf_data(f));
  EXPECT_EQ(41u, elf_data(f)->target_id);
  EXPECT_EQ(nullptr, elf_data(f)->core);
  quib_close_without_writing(f);

  // With big_record_object in place, making a core file still goes through the vector's object
  // setup first, so the record carries the SPARC id 33 and then gets a core block.
  vecs.big.set_format_object = big_record_object;
  f = elftest::new_file(&vecs.big, QUIB_DIR_WRITE, QUIB_FORMAT_CORE);
  ASSERT_NE(nullptr, elf_data(f));
  EXPECT_EQ(33u, elf_data(f)->target_id);
  ASSERT_NE(nullptr, elf_data(f)->core);
  // The core block starts zeroed: pid 0 and no program name.
  EXPECT_EQ(0, elf_data(f)->core->pid);
  EXPECT_EQ(nullptr, elf_data(f)->core->program);
  quib_close_without_writing(f);

  vecs.big.set_format_object = failing_object;
  f = elftest::new_file(&vecs.big, QUIB_DIR_WRITE, QUIB_FORMAT_UNKNOWN);
  // Core creation reports failure when the object setup it relies on returns false.
  EXPECT_FALSE(elf_new_core_object(f));
  quib_close_without_writing(f);
}

// ---- per-section data ----

TEST(ElfSectionData, NewSectionsGetTheirRecordAndSpecialHeader) {
  // Making a section runs the ELF new-section hook; .bss matches a special section and gets its
  // header preset, while an unknown name gets a zeroed one.
  elf_vectors vecs;
  quib* f = elftest::new_file(&vecs.big);
  quib_section* bss = quib_section_make_or_find(f, ".bss");
  ASSERT_NE(nullptr, bss);
  elf_section_info* info = elf_section_data(bss);
  ASSERT_NE(nullptr, info);
  EXPECT_EQ(SHT_NOBITS, info->own_hdr.sh_type);
  EXPECT_EQ(SHF_ALLOC | SHF_WRITE, info->own_hdr.sh_flags);
  // uses_rela is taken from the back end's rela_by_default flag; clearing that flag below makes
  // the next file's sections report 0.
  EXPECT_EQ(1u, bss->uses_rela);
  ASSERT_NE(nullptr, bss->symbol);  // the generic step ran
  EXPECT_EQ(QUIB_SYM_SECTION_SYM, bss->symbol->flags);

  quib_section* other = quib_section_make_or_find(f, ".mydata");
  ASSERT_NE(nullptr, elf_section_data(other));
  // A name with no special entry gets SHT_NULL, no flags and no rela header.
  EXPECT_EQ(SHT_NULL, elf_section_data(other)->own_hdr.sh_type);
  EXPECT_EQ(0u, elf_section_data(other)->own_hdr.sh_flags);
  EXPECT_EQ(nullptr, elf_section_data(other)->rela.hdr);
  quib_close_without_writing(f);

  // The flag is cleared after the first file is closed, so it affects only files made afterwards.
  vecs.backend.flags.rela_by_default = 0;
  f = elftest::new_file(&vecs.big);
  EXPECT_EQ(0u, quib_section_make_or_find(f, ".text")->uses_rela);
  quib_close_without_writing(f);
}

// A back end that attaches a larger section record first, then runs the ELF hook.
bool big_section_record(quib* f, quib_section* s) {
  // The record is zero-allocated with 8 bytes more than elf_section_info, so the ELF part starts
  // zeroed and there is room for a marker.
  void* p = quib_pool_zalloc(f, sizeof(elf_section_info) + 8);
  if (!p) return false;
  // The marker sits just past the ELF record; the test checks it to show the record was not
  // replaced.
  static_cast<uint8_t*>(p)[sizeof(elf_section_info)] = 0x5a;
  s->format_data = p;
  // format_data is already set when the ELF hook runs; the hook must keep that record and only
  // fill in the ELF part.
  return elf_init_section_data(f, s);
}

TEST(ElfSectionData, ARecordAlreadyAttachedIsKept) {
  elf_vectors vecs;
  vecs.big.new_section = big_section_record;
  quib* f = elftest::new_file(&vecs.big);
  quib_section* s = quib_section_make_or_find(f, ".bss");
  ASSERT_NE(nullptr, s);
  // Both the marker and the .bss header are there, so the hook reused the back end's record and
  // still applied the special header.
  EXPECT_EQ(0x5a, static_cast<uint8_t*>(s->format_data)[sizeof(elf_section_info)]);
  EXPECT_EQ(SHT_NOBITS, elf_section_data(s)->own_hdr.sh_type);
  quib_close_without_writing(f);
}

TEST(ElfSectionData, SectionFromIndex) {
  elf_vectors vecs;
  quib* f = elftest::new_file(&vecs.big);
  quib_section* text = quib_section_make_or_find(f, ".text");
  // A three-entry header table in which only index 2 is tied to a section.
  elf_ishdr hdrs[3] = {};
  hdrs[2].section = text;
  elf_ishdr* table[3] = {&hdrs[0], &hdrs[1], &hdrs[2]};
  elf_file_data* d = elf_data(f);
  d->shdrs = table;
  d->shdr_count = 3;
  // Index 1 has a header but no section, so it answers null; 3 and 0xffffffff are both at or past
  // shdr_count (3), so the lookup checks bounds rather than reading past the table.
  EXPECT_EQ(nullptr, elf_section_from_index(f, 1));
  EXPECT_EQ(text, elf_section_from_index(f, 2));
  EXPECT_EQ(nullptr, elf_section_from_index(f, 3));
  EXPECT_EQ(nullptr, elf_section_from_index(f, 0xffffffff));
  // The table lives on this test's stack, so it is detached from the file before the file is
  // closed.
  d->shdrs = nullptr;
  d->shdr_count = 0;
  quib_close_without_writing(f);
}

}  // namespace

namespace {

// The SPARC flavours: where they part from the defaults and from each other.
TEST(ElfSparcRecords, FlavourConstantsAndFlags) {
  // The three SPARC flavours share most constants and the flag word; the want table holds only
  // where they differ.
  const elf_backend_hooks* records[] = {&elf32_sparc_backend, &elf32_sparc_sol2_backend, &elf32_sparc_vxworks_backend};
  // rela_allowed, rela_by_default, plt_relocs_rela, rela_addends_adjusted, plt_symbol_wanted,
  // plt_alignment 2, gc, refcounts, got symbol, dynbss, dynrelro, execstack, prpsinfo32_ugid16
  const uint32_t common_flags = 0x8 | 0x10 | 0x20 | 0x40 | 0x800 | 2u << 13 | 0x20000 | 0x40000 | 0x80000 | 0x100000 |
                                0x200000 | 0x1000000 | 0x10000000;
  // Bits 7, 9 and 10 are, by the bit table above, dynamic_relsz_excludes_plt,
  // plt_relocs_target_got_plt and plt_read_only; only the VxWorks record adds them. In
  // common_flags, 2u << 13 puts the value 2 into the plt_alignment field that starts at bit 13.
  const uint32_t vxworks_flags = 0x80 | 0x200 | 0x400;
  // Per flavour: Solaris differs in static TLS alignment 8 and SHF_STRINGS on string tables, and
  // VxWorks differs in target_os 2, 0x1000 minimum page, a 12-byte GOT header and the extra flag
  // bits.
  const struct {
    uint32_t target_os, min_page, got_header, tls_align, strtab_flags, flags;
  } want[] = {{0, 0x2000, 4, 1, 0, common_flags},
              {1, 0x2000, 4, 8, SHF_STRINGS, common_flags},
              {2, 0x1000, 12, 1, 0, common_flags | vxworks_flags}};
  for (int i = 0; i < 3; i++) {
    const elf_backend_hooks& b = *records[i];
    EXPECT_EQ(QUIB_ARCH_SPARC, b.arch);
    EXPECT_EQ(33u, b.target_id);
    EXPECT_EQ(EM_SPARC, b.machine_code);
    EXPECT_EQ(18u, b.alt_machine_1);
    EXPECT_EQ(0u, b.alt_machine_2);
    EXPECT_EQ(0x10000u, b.max_page_size);
    EXPECT_EQ(0x2000u, b.common_page_size);
    EXPECT_EQ(16u, b.stack_align);
    EXPECT_EQ(&elf32_class_table, b.class_table);
    EXPECT_EQ(nullptr, b.rel_to_howto);
    EXPECT_EQ(want[i].target_os, b.target_os) << i;
    EXPECT_EQ(want[i].min_page, b.min_page_size) << i;
    EXPECT_EQ(want[i].got_header, b.got_header_size) << i;
    EXPECT_EQ(want[i].tls_align, b.static_tls_align) << i;
    EXPECT_EQ(want[i].strtab_flags, b.strtab_flags) << i;
    // std::hex makes a mismatched flag word print in hex.
    EXPECT_EQ(want[i].flags, flag_word(b.flags)) << std::hex << i;
  }
}

}  // namespace
