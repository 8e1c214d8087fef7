// The families of linker-made sections.  Each family (the GOT, the PLT, the
// dynamic relocations, .dynamic, .dynsym with .dynstr, the hash tables, the
// version sections, .interp, .eh_frame_hdr, .sframe) is one record of
// operations in a file of its own; the link table holds the records, and the
// link makes, sizes, finishes and writes the sections by walking them in order.
#pragma once
#include <cstdint>
#include <span>

#include "quib/elflink/elflink.h"

// What the finishing and writing operations share within one final link.
struct elf_family_pass {
  quib* output;
  quib_link_context* link;
  elf_link_table* table;
};

// What the sizing operations share: they run once the output sections are
// placed and .dynsym is numbered, before addresses are assigned.
struct elf_family_sizing {
  quib* output;
  quib_link_context* link;
  elf_link_table* table;
  quib* holder;
  uint64_t dynsym_count;  // .dynsym entries, the null entry included
};

// The operations of one family; an absent operation is a null pointer.
struct elf_section_family {
  const char* name = nullptr;  // its pass timer
  // Makes the family's sections in the holder when the dynamic sections are made.
  bool (*create)(quib* holder, quib_link_context* link, elf_link_table* table) = nullptr;
  // Sizes the family's sections and builds what does not depend on addresses.
  bool (*size)(elf_family_sizing* sizing) = nullptr;
  // Once output addresses are known: fills in what depends on them.
  bool (*finish)(elf_family_pass* pass) = nullptr;
  // Copies the family's sections into the output.
  bool (*write)(elf_family_pass* pass) = nullptr;
  // Whether the family runs in this link at all.
  bool (*present)(const elf_link_table* table) = nullptr;
  // Whether it finishes after every other family (it sorts what they write).
  bool finishes_last = false;
  // Whether it sizes as soon as the back end has decided what each symbol
  // needs, before .dynsym is numbered and in a static link too: the .dynamic
  // entries read its sizes.
  bool sizes_first = false;
};

// The families in the order the link makes and finishes them.
std::span<const elf_section_family* const> elf_link_default_families();

// Makes the holder's sections of every family (the dynamic sections).
bool elf_link_create_family_sections(quib* holder, quib_link_context* link, elf_link_table* table);
// Sizes the sections of the families that size first (.interp, the dynamic
// relocations, the PLT, the GOT, the copies), in order, from the counts the
// back end's decisions left.
bool elf_link_size_linkage_families(quib* output, quib_link_context* link, elf_link_table* table);
// Sizes every other family's sections, in order.
bool elf_link_size_family_sections(elf_family_sizing* sizing);

// Whether a linker-made section is part of a table the link builds: a
// symbol, string, hash, dynamic, version or relocation table, the GOT or the
// PLT (without a link table, by its type only).  No input's bytes may join
// such a table in its output section.
bool elf_link_is_linker_table(const elf_link_table* table, const quib_section* section);

// The entries the GOT and PLT families give out while the back end decides:
// the offset the next PLT entry takes (in .iplt when there is no .plt), that
// entry taken, and the offset of `words` GOT words taken.
uint64_t elf_link_next_plt_offset(const elf_link_table* table, bool iplt);
uint64_t elf_link_take_plt_entry(elf_link_table* table, bool iplt);
uint64_t elf_link_take_got_words(elf_link_table* table, uint64_t words);

// Gives a linker-made section of the holder its size: an empty one stays out
// of the output, a relocation section starts with no records, one with
// contents gets them zeroed.
bool elf_link_set_linker_section_size(quib* holder, quib_section* section, uint64_t size, bool relocations);
// The same for a linker-made relocation section given room for `count` more
// records: the relocations of an input section of the same name, counted by
// the back end, may share it.
bool elf_link_size_relocation_section(quib* holder, quib_section* section, uint64_t count, uint64_t record_size);
// The bytes of one relocation record of the target's dynamic relocations.
uint64_t elf_link_dynamic_reloc_size(const elf_backend_hooks* bed);
// Finishes, then writes, every family of the link, each under its own pass timer.
bool elf_link_finish_families(quib* output, quib_link_context* link, elf_link_table* table);

// How the holder's linker-made sections are made: the back end that decides,
// the flags of writable and of read-only sections, the alignment.
struct elf_holder_style {
  const elf_backend_hooks* bed;
  uint32_t flags;
  uint32_t read_only;
  uint32_t align_power;
};
elf_holder_style elf_link_holder_style(quib* holder, quib_link_context* link);
// A new linker-made section of the holder (type 0: the name decides it).
quib_section* elf_link_add_holder_section(quib* holder, const char* name, uint32_t flags, uint32_t align_power,
                                          uint32_t type = 0);

// The name and type of a relocation section the target's PLT relocations decide.
inline const char* elf_link_reloc_section_name(const elf_backend_hooks* bed, const char* rela, const char* rel) {
  return bed->flags.plt_relocs_rela ? rela : rel;
}
inline uint32_t elf_link_reloc_section_type(const elf_backend_hooks* bed) {
  return bed->flags.plt_relocs_rela ? SHT_RELA : SHT_REL;
}

// The offset in the finished .dynstr of a string the link named by its index
// (0 for none).  The sections that name strings read it when they are written.
uint64_t elf_link_dynstr_offset(elf_strtab* dynstr, int64_t index);

// The strings .dynamic and the version definitions and needs name, from
// .dynstr indexes to offsets (and DT_STRSZ the size) once .dynstr is
// finished: each family does it when it writes its sections.
void elf_link_name_dynamic_strings(quib* output, elf_link_table* table);
void elf_link_name_version_strings(quib* output, elf_link_table* table);

// One linker-made holder section into its place in the output; nothing when
// it has no contents or was discarded.
bool elf_link_write_linker_section(quib* output, quib_section* section);

// What the dynamic relocation family found when it sorted the dynamic
// relocations (zero before it finishes, or when it does not run).
const elf_dynamic_relocs_result& elf_link_dynamic_relocs_result(const elf_link_table* table);

// The families, one a file.
extern const elf_section_family elf_family_interp;
extern const elf_section_family elf_family_versions;
extern const elf_section_family elf_family_dynsym;
extern const elf_section_family elf_family_dynamic;
extern const elf_section_family elf_family_hash;
extern const elf_section_family elf_family_gnu_hash;
extern const elf_section_family elf_family_dynamic_relocs;
extern const elf_section_family elf_family_plt;
extern const elf_section_family elf_family_got;
extern const elf_section_family elf_family_copies;
extern const elf_section_family elf_family_eh_frame_hdr;
extern const elf_section_family elf_family_sframe;
