// The ELF input side: recognising ELF32 objects, sections from section
// headers and groups, string tables, symbols, relocations, symbol versions and
// the ELF hash functions, notes and program-header sections, and the generic
// ELF target operations that the vectors' reading slots point to.
#pragma once
#include <cstdint>
#include <cstdio>
#include <span>

#include "quib/core/reloc.h"
#include "quib/core/symbol.h"
#include "quib/elf/elf.h"

// An ELF symbol as read from a file.
struct elf_symbol : quib_symbol {
  elf_isym internal;
  uint16_t version;  // the .gnu.version entry: bit 15 hidden, bits 0-14 the index
};

// One note as handed to note handlers.
struct elf_note {
  uint32_t namesz;
  uint32_t descsz;
  uint32_t type;
  const char* name;
  const uint8_t* desc;
  uint64_t desc_offset;
};

// ---- symbol-version records ----
struct elf_iverdaux {
  uint32_t vda_name;
  uint32_t vda_next;
  const char* name;
  elf_iverdaux* next;
};

struct elf_iverdef {
  uint16_t vd_version;
  uint16_t vd_flags;
  uint16_t vd_ndx;
  uint16_t vd_cnt;
  uint32_t vd_hash;
  uint32_t vd_aux;
  uint32_t vd_next;
  quib* owner;
  const char* node_name;
  elf_iverdef* next;
  elf_iverdaux* aux;
  uint8_t used;           // the ELF linker's mark
  uint16_t vd_exp_refno;  // the ELF linker's: its version-need index in the output, less one
};

struct elf_ivernaux {
  uint32_t vna_hash;
  uint16_t vna_flags;
  uint16_t vna_other;
  uint32_t vna_name;
  uint32_t vna_next;
  const char* name;
  elf_ivernaux* next;
};

struct elf_iverneed {
  uint16_t vn_version;
  uint16_t vn_cnt;
  uint32_t vn_file;
  uint32_t vn_aux;
  uint32_t vn_next;
  quib* owner;
  const char* file_name;
  elf_ivernaux* aux;
  elf_iverneed* next;
};

enum : uint32_t {
  ELF_VERDEF_SIZE = 20,
  ELF_VERDAUX_SIZE = 8,
  ELF_VERNEED_SIZE = 16,
  ELF_VERNAUX_SIZE = 16,
  VER_FLG_BASE = 1,
  VER_FLG_WEAK = 2,
  ELF_VERSYM_HIDDEN = 0x8000,
  ELF_VERSYM_VERSION = 0x7fff,
};

void elf_swap_in_verdef(quib* file, const uint8_t* src, elf_iverdef* dst);
void elf_swap_out_verdef(quib* file, const elf_iverdef* src, uint8_t* dst);
void elf_swap_in_verdaux(quib* file, const uint8_t* src, elf_iverdaux* dst);
void elf_swap_out_verdaux(quib* file, const elf_iverdaux* src, uint8_t* dst);
void elf_swap_in_verneed(quib* file, const uint8_t* src, elf_iverneed* dst);
void elf_swap_out_verneed(quib* file, const elf_iverneed* src, uint8_t* dst);
void elf_swap_in_vernaux(quib* file, const uint8_t* src, elf_ivernaux* dst);
void elf_swap_out_vernaux(quib* file, const elf_ivernaux* src, uint8_t* dst);
void elf_swap_in_versym(quib* file, const uint8_t* src, uint16_t* dst);
void elf_swap_out_versym(quib* file, uint16_t src, uint8_t* dst);

// The hash of .hash buckets and version records, and the hash of .gnu.hash.
uint32_t elf_sysv_hash(const char* name);
uint32_t elf_djb_hash(const char* name);

// ---- recognition ----
quib_cleanup elf32_recognise_object(quib* file);
// The recognisers' first tests on a file's leading bytes (see _quib_recogniser_may_accept).
bool elf32_object_may_accept(const quib_target* target, std::span<const uint8_t> head);
bool elf32_core_may_accept(const quib_target* target, std::span<const uint8_t> head);

// ---- string tables and sections ----
uint8_t* elf_load_string_section(quib* file, uint32_t index);
const char* elf_string_from_section(quib* file, uint32_t index, uint32_t offset);
const char* elf_section_string(quib* file, uint32_t index, uint32_t offset);
bool elf_make_section_for_shdr(quib* file, uint32_t index);
bool elf_make_section_from_header(quib* file, elf_ishdr* hdr, const char* name, uint32_t index);
const elf_special_section* elf_match_special_section(const char* name, const elf_special_section* run, bool uses_rela);
bool elf_check_section_groups(quib* file);
bool elf_section_in_group(quib* file, const quib_section* section);
const char* elf_section_group_name(quib* file, const quib_section* section);

// ---- symbols ----
elf_isym* quib_elf_get_elf_syms(quib* file, const elf_ishdr* symtab, uint64_t count, uint64_t first, elf_isym* out,
                                uint8_t* raw, uint8_t* ext);
const char* elf_name_of_symbol(quib* file, const elf_ishdr* symtab, const elf_isym* sym, quib_section* section);
struct elf_local_symbol_cache {
  quib* file;
  uint32_t indexes[32];
  elf_isym symbols[32];
};
const elf_isym* elf_cached_local_symbol(elf_local_symbol_cache* cache, quib* file, uint32_t index);
bool elf_read_dynamic_without_sections(quib* file, const elf_iphdr* dynamic, const elf_iphdr* phdrs, uint32_t phnum,
                                       uint64_t size_bound);
quib_section* elf_pick_dynsym_section(quib* file, const elf_isym* sym);
uint64_t* elf_read_hash_words(quib* file, uint64_t count, uint64_t file_size);
const char* elf_version_string_of_symbol(quib* file, quib_symbol* symbol, bool base_only, bool* hidden);
void elf_print_symbol_info(quib* file, FILE* stream, quib_symbol* symbol, int how);

// ---- relocations ----
bool elf32_read_reloc_block(quib* file, quib_section* section, const elf_ishdr* rel_hdr, uint64_t count,
                            quib_reloc* out, quib_symbol** symbols, bool dynamic);
// Secondary relocation sections (sh_type SHT_SECONDARY_RELOC) of an input.
bool elf_secondary_relocs_init(quib* file, elf_ishdr* hdr, const char* name, uint32_t index);
bool elf_secondary_relocs_read(quib* file, quib_section* section, quib_symbol** symbols, bool dynamic);

// ---- notes and program headers ----
bool elf_parse_notes(quib* file, const uint8_t* area, uint64_t size, uint64_t offset, uint64_t align);
bool elf_handle_build_note(quib* file, elf_note* note);
bool elf_read_note_area(quib* file, uint64_t offset, uint64_t size, uint64_t align);

// Reads exactly count bytes at the current position.
bool elf_read_exact(quib* file, void* buffer, uint64_t count);
// Whether an identification is ELF32 in the file's header byte order (and, when asked, of version 1).
bool elf32_ident_matches(const quib* file, const uint8_t* ident, bool check_version);

// ---- core files ----
quib_cleanup elf32_recognise_core(quib* file);
const char* elf32_core_failing_command(quib* file);
int32_t elf32_core_failing_signal(quib* file);
int32_t elf32_core_pid(quib* file);
bool elf32_core_matches_executable(quib* core, quib* executable);
bool elf32_core_find_build_id(quib* file, uint64_t offset);
// False when the image at that offset of a core being recognised was searched
// for a build id already: a core's headers may name one image thousands of times.
bool elf_core_first_search_of_image(quib* file, uint64_t offset);
// Hands a note of a core file to the handler of its owner.
bool elf_core_dispatch_note(quib* file, elf_note* note);
bool elf_core_make_pseudosection(quib* file, const char* name, uint64_t size, uint64_t filepos);
bool elf_core_read_note(quib* file, elf_note* note);
bool elf_core_read_freebsd_note(quib* file, elf_note* note);
bool elf_core_read_netbsd_note(quib* file, elf_note* note);
bool elf_core_read_openbsd_note(quib* file, elf_note* note);
bool elf_core_read_qnx_note(quib* file, elf_note* note);
bool elf_core_read_spu_note(quib* file, elf_note* note);
bool elf_core_read_core_owner_note(quib* file, elf_note* note);
bool elf_core_read_status_layout(quib* file, elf_note* note, uint32_t signal_at, uint32_t pid_at, uint32_t lwpid_at,
                                 uint32_t reg_size, uint32_t reg_at);
bool elf_core_read_lwp_layout(quib* file, elf_note* note, uint32_t reg_size, uint32_t reg_at, uint32_t fp_size,
                              uint32_t fp_at);
bool elf_core_qnx_register_section(quib* file, elf_note* note, const char* name);
// The bytes up to the first NUL or size, without trailing blanks, as a new pool string.
const char* elf_core_copy_note_string(quib* file, const uint8_t* place, uint64_t size);
// The ELF linker reads object attributes and program property notes for the reader.
void _quib_elf_parse_attributes(quib* file, elf_ishdr* hdr);
bool _quib_elf_read_property_note(quib* file, elf_note* note);
bool elf_section_for_phdr_type(quib* file, elf_iphdr* phdr, uint32_t index);
bool elf_make_section_for_phdr(quib* file, elf_iphdr* phdr, uint32_t index, const char* type_name);
quib* elf32_read_memory_image(quib* templ, uint64_t ehdr_address, uint64_t size_hint, uint64_t* load_base,
                              elf_target_memory_fn read);

// ---- generic target operations ----
int64_t elf_symtab_size_bound(quib* file);
int64_t elf_dynsym_size_bound(quib* file);
int64_t elf_list_symbols(quib* file, quib_symbol** array);
int64_t elf_list_dynamic_symbols(quib* file, quib_symbol** array);
int64_t elf_reloc_size_bound(quib* file, quib_section* section);
int64_t elf_list_relocs(quib* file, quib_section* section, quib_reloc** array, quib_symbol** symbols);
int64_t elf_dynreloc_size_bound(quib* file);
int64_t elf_list_dynamic_relocs(quib* file, quib_reloc** array, quib_symbol** symbols);
bool elf_load_version_info(quib* file, bool add_base_version);
bool elf_print_headers_private(quib* file, FILE* stream);
quib_symbol* elf_new_symbol(quib* file);
void elf_symbol_info(quib* file, quib_symbol* symbol, quib_symbol_info* info);
bool elf_local_label_p(quib* file, const char* name);
quib_line_record* _quib_elf_get_lineno(quib* file, quib_symbol* symbol);
bool _quib_elf_no_info_to_howto(quib* file, quib_reloc* reloc, elf_irela* rela);
bool elf_set_machine(quib* file, int32_t arch, uint32_t machine);
bool elf_release_cached_info(quib* file);
quib_reloc_status elf_vtable_reloc_noop(quib* file, quib_reloc* reloc, quib_symbol* symbol, void* data,
                                        quib_section* input_section, quib* output, char** error_message);

// ---- the generic ELF32 flavour (elf32-little, elf32-big) ----
extern const elf_backend_hooks elf32_generic_backend;
extern const reloc_howto elf32_generic_howto;
bool elf32_gen_set_howto(quib* file, quib_reloc* reloc, elf_irela* rela);
bool elf32_gen_set_rel_howto(quib* file, quib_reloc* reloc, elf_irela* rela);

// ---- reading helpers shared by the reader modules ----
// Seeks to offset and reads exactly count bytes; false (with the I/O code) otherwise.
bool elf_read_at(quib* file, uint64_t offset, void* buffer, uint64_t count);
// count bytes at offset in a new heap buffer (plus one zero byte), or null:
// QUIB_ERR_FILE_TRUNCATED when the file's size bound cannot hold them.
uint8_t* elf_read_heap(quib* file, uint64_t offset, uint64_t count);
// Whether the file's size bound, when known, cannot hold count bytes at offset.
bool elf_bytes_past_end(quib* file, uint64_t offset, uint64_t count);
// The same against the bound (quib_io_size_limit, 0 unknown) of a caller
// that checks many ranges of one file.
constexpr bool elf_bytes_past_bound(uint64_t bound, uint64_t offset, uint64_t count) {
  return bound && (count > bound || offset > bound - count);
}

// A SHT_GROUP header's converted contents: entry 0 the group flags, then one
// header per member (null for an invalid entry).
union elf_group_entry {
  uint64_t flags;
  elf_ishdr* member;
};
inline elf_group_entry* elf_group_entries(const elf_ishdr* hdr) {
  return static_cast<elf_group_entry*>(static_cast<void*>(hdr->contents));
}
constexpr uint32_t GRP_COMDAT = 1;

// The ELF reader's defaults of the hooks that reading sections, program
// headers and secondary relocations call without a test.
constexpr void elf_backend_reading_defaults(elf_backend_hooks& b) {
  b.section_from_shdr = elf_make_section_from_header;
  b.special_section = elf_find_special_section;
  b.section_from_phdr = elf_make_section_for_phdr;
  b.read_memory_image = elf32_read_memory_image;
  b.core_find_build_id = elf32_core_find_build_id;
  b.secondary_relocs_init = elf_secondary_relocs_init;
  b.secondary_relocs_read = elf_secondary_relocs_read;
}
