// Call-frame information in the link: the records of parsed .eh_frame input
// sections (CIEs, FDEs and terminators), their editing (dropping FDEs of
// discarded code, merging equal CIEs, making pointers pc-relative in
// position-independent output), writing, and the .eh_frame_hdr lookup table.
#pragma once
#include <cstdint>

#include "quib/elf/elf.h"
#include "quib/elflink/elflink.h"

struct quib;
struct quib_section;
struct quib_link_context;
struct elf_reloc_cookie;
struct open_hashtab;

// DW_EH_PE pointer encodings.
enum : uint8_t {
  DW_EH_PE_absptr = 0x00,
  DW_EH_PE_uleb128 = 0x01,
  DW_EH_PE_udata2 = 0x02,
  DW_EH_PE_udata4 = 0x03,
  DW_EH_PE_udata8 = 0x04,
  DW_EH_PE_signed = 0x08,
  DW_EH_PE_sleb128 = 0x09,
  DW_EH_PE_sdata2 = 0x0a,
  DW_EH_PE_sdata4 = 0x0b,
  DW_EH_PE_sdata8 = 0x0c,
  DW_EH_PE_pcrel = 0x10,
  DW_EH_PE_textrel = 0x20,
  DW_EH_PE_datarel = 0x30,
  DW_EH_PE_funcrel = 0x40,
  DW_EH_PE_aligned = 0x50,
  DW_EH_PE_indirect = 0x80,
  DW_EH_PE_omit = 0xff,
};

struct eh_frame_entry_info;

// The parse of one CIE, used to find equal CIEs across inputs.
struct eh_frame_cie_record {
  uint32_t length;
  uint32_t hash;
  uint8_t version;
  uint8_t local_personality;
  char augmentation[20];
  uint64_t code_align;
  int64_t data_align;
  uint64_t ra_column;
  uint64_t augmentation_size;
  // The personality: its relocation index while parsing; then the global
  // symbol, or the file id and local symbol index.
  uint64_t personality_reloc;
  const void* personality_global;
  int32_t personality_file;
  uint64_t personality_local;
  quib_section* output_section;
  eh_frame_entry_info* cie_inf;
  uint8_t per_encoding;
  uint8_t lsda_encoding;
  uint8_t fde_encoding;
  uint8_t initial_insn_length;
  uint8_t can_make_lsda_relative;
  uint8_t initial_instructions[50];
};

// One CIE, FDE or terminator of a parsed section.
struct eh_frame_entry_info {
  // FDE: the CIE it uses (after editing the chosen one); null drops the FDE.
  eh_frame_entry_info* cie;
  // FDE: the next FDE describing the same code section.
  eh_frame_entry_info* next_for_section;
  // CIE state: the parse record while removed, the CIE it merged with, or the section keeping it.
  eh_frame_cie_record* record;
  eh_frame_entry_info* merged_with;
  quib_section* kept_in;
  // FDE: the offsets (from byte 8) of DW_CFA_set_loc operands: a count, then the offsets.
  uint32_t* set_loc;
  uint32_t reloc_index;  // first relocation at or after the entry
  uint32_t size;         // bytes including the length word, without trailing padding
  uint32_t offset;
  uint32_t new_offset;
  // CIE: personality pointer offset from byte 8; string length with its NUL;
  // bytes from the end of the string to the initial instructions.
  uint32_t personality_offset;
  uint32_t aug_string_length;
  uint32_t aug_data_length;
  uint8_t fde_encoding;
  uint8_t lsda_encoding;
  uint8_t lsda_offset;  // FDE: from the initial-location field
  // CIE flags.
  uint8_t gc_mark : 1;
  uint8_t make_lsda_relative : 1;
  uint8_t make_per_relative : 1;
  uint8_t per_encoding_relative : 1;
  uint8_t per_aligned8 : 1;
  uint8_t add_fde_encoding : 1;
  uint8_t merged : 1;
  // Entry flags.
  uint8_t is_cie : 1;
  uint8_t removed : 1;
  uint8_t add_augmentation_size : 1;
  uint8_t make_relative : 1;
};

// The parse of one .eh_frame input section.
struct eh_frame_section_info {
  uint32_t count;
  uint32_t cie_count;
  bool edited;                // new offsets and size are set
  eh_frame_cie_record* cies;  // the file's pool; let go once the section is edited
  eh_frame_entry_info* entries;
};

// The parse of an .eh_frame section of an ELF input, or null when the
// section was not parsed (or is not one).
inline eh_frame_section_info* elf_eh_frame_section_info(const quib_section* s) {
  if (s->sec_info_type != QUIB_SEC_INFO_EH_FRAME || !s->format_data) return nullptr;
  return quib_section_extra_of(s).merge_info.eh_frame;
}

// One row of the .eh_frame_hdr table.
struct eh_frame_hdr_entry {
  uint64_t initial_loc;
  uint64_t range;
  uint64_t fde;
};

// The link-wide .eh_frame_hdr state (elf_link_table.eh_frame_hdr_info).
struct eh_frame_hdr_info {
  quib_section* hdr_sec;
  uint32_t array_count;
  bool compact;
  open_hashtab* cies;
  uint32_t fde_count;
  bool table;  // the table form is possible
  eh_frame_hdr_entry* array;
  uint32_t array_capacity;     // rows allocated (the FDE count when the first section was written)
  uint32_t encoding_warnings;  // FDE-encoding complaints printed so far
};

// The link's .eh_frame_hdr state, made on first use; null for a non-ELF table.
eh_frame_hdr_info* elf_eh_frame_hdr_info(quib_link_context* link);
// Records the section that will hold .eh_frame_hdr (the front end creates it).
void elf_link_set_eh_frame_hdr_section(quib_link_context* link, quib_section* section);
void elf_eh_frame_hdr_info_free(elf_link_table* table);

// ---- parsing and editing ----
using elf_eh_deleted_fn = bool (*)(uint64_t offset, void* cookie);
void elf_eh_frame_parse(quib* file, quib_link_context* link, quib_section* section, elf_reloc_cookie* cookie);
bool elf_eh_frame_edit(quib* file, quib_link_context* link, quib_section* section, elf_eh_deleted_fn deleted,
                       elf_reloc_cookie* cookie);
bool elf_eh_adjust_symbol_value(quib_link_sym* entry, void* data);
int64_t elf_eh_offset_adjust(quib_section* section, uint64_t offset);
bool elf_eh_frame_write(quib* output, quib_link_context* link, quib_section* section, uint8_t* contents);
// The .eh_frame step of the discard pass: parse and edit every input of the
// output .eh_frame, trim trailing empty inputs, move symbols.  1 when a size
// changed, 0 when not, -1 on error.
int elf_eh_frame_discard_info(quib* output, quib_link_context* link);
// Garbage collection: marks what the FDEs of a kept code section refer to.
bool elf_eh_gc_mark_section_fdes(quib_link_context* link, quib_section* code, quib_section* eh_frame,
                                 elf_gc_mark_fn hook, elf_reloc_cookie* cookie);

// ---- support routines ----
// Moves the cookie past null relocations (type 0) at or before place.
void elf_link_cookie_skip_null_relocs(elf_reloc_cookie* cookie, uint64_t place);
bool elf_eh_read_uleb(const uint8_t** cursor, const uint8_t* end, uint64_t* value);
bool elf_eh_read_sleb(const uint8_t** cursor, const uint8_t* end, int64_t* value);
uint32_t elf_eh_encoded_size(uint8_t encoding, uint32_t address_size);
bool elf_eh_skip_cfa_insn(const uint8_t** cursor, const uint8_t* end, uint32_t encoded_ptr_width);
uint64_t elf_eh_read_encoded(quib* file, const uint8_t* place, uint32_t width, bool is_signed);
void elf_eh_write_encoded(quib* file, uint8_t* place, uint32_t width, uint64_t value);
uint32_t elf_eh_frame_address_size_default(quib* file, quib_section* section);
bool elf_eh_frame_can_make_relative_default(quib* file, quib_link_context* link, quib_section* section);

// ---- .eh_frame_hdr ----
bool elf_eh_frame_hdr_setup(quib_link_context* link);
bool elf_eh_frame_present(quib_link_context* link);
bool elf_eh_frame_entry_present(quib_link_context* link);
bool elf_eh_frame_hdr_size(quib_link_context* link);
bool elf_eh_frame_hdr_write(quib* output, quib_link_context* link);
// Reads the inputs' compact .eh_frame_entry sections; refused for back ends
// without the compact encoding (the first argument is not used).
bool elf_link_parse_eh_frame_entries(quib* unused, quib_link_context* link);
int elf_eh_table_compare(const void* a, const void* b);
uint8_t elf_eh_frame_hdr_encode_address_default(quib* output, quib_link_context* link, quib_section* target,
                                                uint64_t offset, quib_section* place, uint64_t place_offset,
                                                uint64_t* value);

// ---- dispatchers of the .eh_frame hooks ----
inline uint32_t elf_backend_eh_frame_address_size(const elf_backend_hooks* bed, quib* file, quib_section* section) {
  return (bed->eh_frame_address_size ? bed->eh_frame_address_size : elf_eh_frame_address_size_default)(file, section);
}
inline bool elf_backend_eh_frame_relative_ok(const elf_backend_hooks* bed, quib* file, quib_link_context* link,
                                             quib_section* section) {
  return (bed->eh_frame_relative_ok ? bed->eh_frame_relative_ok : elf_eh_frame_can_make_relative_default)(file, link,
                                                                                                          section);
}
