// A SPARC link in miniature for the back end's scan and relocation tests: an
// elf32-sparc output with the SPARC link table, and one llvm-mc-assembled
// input whose sections are placed at chosen output addresses, whose global
// symbols have link-table entries, and whose relocations and contents are
// read straight from the object's bytes.
#pragma once
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "link_client_fake.h"
#include "memory_files.h"
#include "quib_fakes.h"
#include "testutil.h"

#include "quib/core/link-context.h"
#include "quib/core/quib.h"
#include "quib/core/section.h"
#include "quib/elf/elf-read.h"
#include "quib/elflink/elflink-families.h"
#include "quib/sparc/elfxx-sparc.h"

namespace sparctest {

inline std::string assemble(const std::string& source) { return ektest::assemble_sparc(source); }

inline uint32_t be32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

// Assertion failures are counted, not printed.
inline int& assertion_count() {
  static int n = 0;
  return n;
}
inline void counting_assert_handler(const char*, const char*, const char*, int) { assertion_count()++; }

struct link_fixture {
  linktest::record_scope scope;
  quibtest::capture_messages capture;
  quib_assert_handler saved_assert;
  std::unique_ptr<quibtest::memory_output> out;
  sparc_link_table* table = nullptr;
  quib_link_context link{};
  std::string object;
  std::unique_ptr<quibtest::memory_input> in;
  std::vector<elf_isym> symbols;
  std::vector<quib_section*> symbol_sections;
  std::map<std::string, std::vector<elf_irela>> relocs;  // by input section name
  std::map<std::string, std::vector<uint8_t>> contents;  // by input section name
  std::map<std::string, quib_section*> output_sections;

  // The output is of the plain SPARC vector, or of another SPARC flavour's.
  explicit link_fixture(quib_output_kind kind = QUIB_OUTPUT_EXECUTABLE, const quib_target* vector = nullptr) {
    saved_assert = quib_replace_assert_handler(counting_assert_handler);
    assertion_count() = 0;
    out = std::make_unique<quibtest::memory_output>("elf32-sparc");
    if (vector) out->file->target = vector;
    table = static_cast<sparc_link_table*>(sparc_new_link_table(out->file));
    EXPECT_NE(table, nullptr);
    link.output = out->file;
    link.link_table = table;
    link.output_kind = kind;
    link.client_ops = &linktest::recording_ops();
    link.dynamic_undefined_weak = -1;
  }
  ~link_fixture() {
    in.reset();
    if (table) table->release_fn(out->file);
    out.reset();
    quib_replace_assert_handler(saved_assert);
  }
  link_fixture(const link_fixture&) = delete;
  link_fixture& operator=(const link_fixture&) = delete;

  quib* input() const { return in->file; }
  elf_file_data* data() const { return elf_data(in->file); }
  quib_section* section(const char* name) const { return quib_section_by_name(in->file, name); }

  // An output section at an address that the input section of the same name
  // is placed in (at offset 0).
  quib_section* place(const char* name, uint64_t address, uint64_t output_offset = 0) {
    quib_section* os = out->add(name, address, 0x1000);
    output_sections[name] = os;
    if (quib_section* s = section(name)) {
      s->output_section = os;
      s->output_offset = output_offset;
    }
    return os;
  }

  sparc_link_sym* entry(const char* name, bool create = true) {
    return static_cast<sparc_link_sym*>(
        static_cast<elf_link_sym*>(quib_link_table_lookup(table, name, create, true, false)));
  }

  // Assembles the source, reads its symbols, contents and relocations and
  // enters its global symbols in the link table (defined ones as defined by
  // this regular object).
  void load(const std::string& source) {
    object = assemble(source);
    in = std::make_unique<quibtest::memory_input>(object, "elf32-sparc", "in.o");
    ASSERT_TRUE(in->check());
    elf_file_data* d = data();
    const elf_ishdr& symtab = d->symtab_hdr;
    uint64_t count = symtab.sh_entsize ? symtab.sh_size / symtab.sh_entsize : 0;
    symbols.resize(count);
    std::vector<uint8_t> raw(count * 16 + 16);
    ASSERT_NE(quib_elf_get_elf_syms(in->file, &symtab, count, 0, symbols.data(), raw.data(), nullptr), nullptr);
    symbol_sections.resize(count);
    for (uint64_t i = 0; i < count; i++) {
      uint32_t shndx = symbols[i].st_shndx;
      symbol_sections[i] = shndx == SHN_UNDEF ? quib_und_section
                           : shndx == SHN_ABS ? quib_abs_section
                                              : elf_section_from_index(in->file, shndx);
    }
    uint64_t first_global = symtab.sh_info;
    auto** globals =
        static_cast<elf_link_sym**>(quib_pool_zalloc(in->file, (count - first_global + 1) * sizeof(void*)));
    ASSERT_NE(globals, nullptr);
    for (uint64_t i = first_global; i < count; i++) {
      const elf_isym& s = symbols[i];
      const char* name = elf_string_from_section(in->file, symtab.sh_link, s.st_name);
      sparc_link_sym* e = entry(name);
      e->elf_type = elf_st_type(s.st_info);
      e->st_other = s.st_other;
      bool weak = elf_st_bind(s.st_info) == 2;
      if (s.st_shndx == SHN_UNDEF) {
        if (e->state == QUIB_LINK_NEW) {
          e->state = weak ? QUIB_LINK_UNDEFWEAK : QUIB_LINK_UNDEFINED;
          e->ref_file = in->file;
        }
      } else {
        e->state = weak ? QUIB_LINK_DEFWEAK : QUIB_LINK_DEFINED;
        e->section = symbol_sections[i];
        e->value = s.st_value;
        e->obj_def = 1;
      }
      e->obj_ref = 1;
      globals[i - first_global] = e;
    }
    d->link_symbols = globals;
    for (quib_section* s = in->file->first_section; s; s = s->next) {
      elf_section_info* info = elf_section_data(s);
      if (info->own_hdr.sh_type != SHT_NOBITS) {
        const uint8_t* p = reinterpret_cast<const uint8_t*>(object.data()) + info->own_hdr.sh_offset;
        contents[s->name].assign(p, p + s->size);
      }
      if (elf_ishdr* rh = info->rela.hdr) {
        std::vector<elf_irela>& list = relocs[s->name];
        for (uint64_t at = 0; at + 12 <= rh->sh_size; at += 12) {
          elf_irela r{};
          elf32_swap_in_rela(in->file, reinterpret_cast<const uint8_t*>(object.data()) + rh->sh_offset + at, &r);
          list.push_back(r);
        }
        EXPECT_EQ(s->reloc_count, list.size());
      }
    }
  }

  // Places a global symbol as if another input defined it at an address.
  void define_at(const char* name, quib_section* output_section, uint64_t value) {
    sparc_link_sym* e = entry(name);
    e->state = QUIB_LINK_DEFINED;
    e->section = output_section;  // an output section stands as its own input here
    output_section->output_section = output_section;
    output_section->output_offset = 0;
    e->value = value - output_section->vma;
    e->obj_def = 1;
  }

  bool scan(const char* name) {
    std::vector<elf_irela>& list = relocs[name];
    return sparc_scan_relocs(in->file, &link, section(name), list.data());
  }

  bool relocate(const char* name) {
    std::vector<elf_irela>& list = relocs[name];
    return _quib_sparc_elf_relocate_section(out->file, &link, in->file, section(name), contents[name].data(),
                                            list.data(), symbols.data(), symbol_sections.data());
  }

  uint32_t word(const char* name, uint64_t offset) { return be32(contents[name].data() + offset); }

  std::vector<std::string>& calls() { return linktest::record().calls; }
};

// The sizing in the link's order: the back end decides what each symbol
// needs, the families that size first (.interp, the dynamic relocations,
// the PLT, the GOT, the copies) size their sections, and the back end adds
// its .dynamic entries.
inline bool size_linker_sections(quib* output, quib_link_context* link) {
  sparc_link_table* htab = sparc_table_of(link);
  if (!sparc_size_dynamic(output, link)) return false;
  if (htab && !elf_link_size_linkage_families(output, link, htab)) return false;
  return !(htab && htab->dynobj && htab->dynamic_sections_created) || sparc_add_dynamic_tags(output, link);
}

// The back end's finishing of the linker-made sections, in the final link's
// order: its .dynamic entries, then the PLT, then the GOT.
inline bool finish_linker_sections(quib* output, quib_link_context* link) {
  sparc_link_table* htab = sparc_table_of(link);
  if (htab && htab->dynamic_sections_created && !sparc_finish_dynamic_tags(output, link, htab->sections.dynamic))
    return false;
  return sparc_finish_plt(output, link) && sparc_finish_got(output, link);
}

}  // namespace sparctest
