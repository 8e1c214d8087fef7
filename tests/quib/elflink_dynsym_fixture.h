// A dynamic link in miniature for the version and .dynsym tests: an
// elf32-sparc output with an ELF link table whose dynamic sections holder is an
// in-memory object carrying the linker-made sections (.dynsym, .dynstr, .hash,
// .gnu.hash, .gnu.version*, .dynamic), and readers of what the sizing built.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "quib/core/messages.h"
#include "quib/core/section.h"
#include "quib/elf/elf-strtab.h"
#include "quib/elf/elfcode.h"
#include "quib/elflink/elflink-dynamic.h"
#include "quib/elflink/elflink-relocs.h"
#include "tests/quib/elflink_inputs.h"
#include "tests/quib/elflink_output_fixture.h"
#include "tests/quib/link_client_fake.h"

namespace elflinktest {

inline void capture_library_report(const char* format, quib_msg_args args) {
  linktest::add("report " + linktest::render(format, args));
}

class elf_dynamic_fixture : public elf_output_fixture {
 protected:
  void SetUp() override {
    linktest::record() = linktest::client_record{};
    saved_handler = quib_replace_error_handler(capture_library_report);
    elf_output_fixture::SetUp();
    link.client_ops = &linktest::recording_ops();
    link.hash_style = 3;
    elf_builder b;
    b.add(".text", 1, 6, std::string(64, '\0'));
    holder = open_object(b.build(), "holder.o");
    ASSERT_NE(holder, nullptr);
    text = quib_section_add_with_flags(
        output, ".text", QUIB_SEC_ALLOC | QUIB_SEC_LOAD | QUIB_SEC_HAS_CONTENTS | QUIB_SEC_READONLY | QUIB_SEC_CODE);
    ASSERT_NE(text, nullptr);
    input_text = quib_section_by_name(holder, ".text");
    ASSERT_NE(input_text, nullptr);
    input_text->output_section = text;
    table->dynobj = holder;
    table->dynamic_sections_created = true;
    table->dynstr = elf_strtab_create();
    const uint32_t made = QUIB_SEC_HAS_CONTENTS | QUIB_SEC_IN_MEMORY | QUIB_SEC_LINKER_CREATED | QUIB_SEC_ALLOC |
                          QUIB_SEC_LOAD | QUIB_SEC_READONLY;
    // The table records the sections it made, as the dynamic sections' families do.
    elf_linker_sections& m = table->sections;
    const std::pair<const char*, quib_section**> sections[] = {
        {".dynsym", &m.dynsym},         {".dynstr", &m.dynstr},      {".hash", &m.hash},
        {".gnu.hash", &m.gnu_hash},     {".gnu.version", &m.versym}, {".gnu.version_d", &m.verdef},
        {".gnu.version_r", &m.verneed}, {".dynamic", &m.dynamic}};
    for (auto [name, field] : sections) {
      *field = quib_section_add_with_flags(holder, name, made);
      ASSERT_NE(*field, nullptr);
    }
    elf_section_data(linker_section(".hash"))->own_hdr.sh_entsize = 4;
  }
  void TearDown() override {
    if (holder) quib_close_without_writing(holder);
    elf_output_fixture::TearDown();
    quib_replace_error_handler(saved_handler);
  }

  quib_section* linker_section(const char* name) { return quib_section_linker_created(holder, name); }

  // A global defined in the holder's .text and given a .dynsym entry.
  elf_link_sym* defined_dynamic(const char* name, uint64_t value = 0) {
    elf_link_sym* e = entry(name);
    e->state = QUIB_LINK_DEFINED;
    e->section = input_text;
    e->value = value;
    e->obj_def = 1;
    e->not_elf = 0;
    EXPECT_TRUE(elf_link_record_dynamic_symbol(&link, e));
    return e;
  }
  elf_link_sym* undefined_dynamic(const char* name) {
    elf_link_sym* e = entry(name);
    e->state = QUIB_LINK_UNDEFINED;
    e->not_elf = 0;
    EXPECT_TRUE(elf_link_record_dynamic_symbol(&link, e));
    return e;
  }

  // Big-endian words of a section.
  uint32_t word(const quib_section* s, uint64_t at) const {
    EXPECT_LE(at + 4, s->size);
    if (at + 4 > s->size) return 0;
    const uint8_t* p = s->contents + at;
    return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
  }
  uint16_t half(const quib_section* s, uint64_t at) const {
    EXPECT_LE(at + 2, s->size);
    if (at + 2 > s->size) return 0;
    return static_cast<uint16_t>(s->contents[at] << 8 | s->contents[at + 1]);
  }

  // The .dynamic entries as (tag, value) pairs.
  std::vector<std::pair<uint32_t, uint32_t>> dynamic_entries() {
    std::vector<std::pair<uint32_t, uint32_t>> out;
    quib_section* dyn = linker_section(".dynamic");
    for (uint64_t at = 0; dyn && at + 8 <= dyn->size; at += 8) out.emplace_back(word(dyn, at), word(dyn, at + 4));
    return out;
  }

  // The finalised .dynstr text at an offset, read back without consuming references.
  std::string dynstr_at(uint64_t offset) {
    for (uint64_t i = 1; i < elf_strtab_count(table->dynstr); i++) {
      uint64_t at = 0;
      const char* text = elf_strtab_str(table->dynstr, static_cast<int64_t>(i), &at);
      if (text && offset >= at && offset <= at + strlen(text)) return text + (offset - at);
    }
    return offset == 0 ? "" : "<none>";
  }

  quib* holder = nullptr;
  quib_section* text = nullptr;
  quib_section* input_text = nullptr;
  quib_error_handler saved_handler = nullptr;
};

}  // namespace elflinktest
