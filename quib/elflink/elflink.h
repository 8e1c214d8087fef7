// The ELF linker's link hash table and its entries: the global symbols of an
// ELF link with their ELF type, visibility, references and definitions,
// dynamic index, version and GOT/PLT bookkeeping, and the link-wide ELF state.
// Back ends extend both records (the SPARC table, for one).
#pragma once
#include <cstdint>
#include <type_traits>

#include "quib/elf/elf-read.h"
#include "quib/elf/elf.h"
#include "quib/link/linker.h"

struct quib;
struct quib_section;
struct quib_symbol;
struct elf_strtab;
struct elf_isym;
struct quib_merge_group;
struct quib_stab_link_info;
struct elf_gc_work_list;
struct elf_section_family;

// Dynamic relocations a symbol needs from one input section.
struct elf_dyn_reloc_count {
  elf_dyn_reloc_count* next;
  quib_section* section;
  uint64_t count;
  uint64_t pc_count;  // those that are pc-relative
};

// GOT and PLT fields: reference counts while relocations are scanned, offsets
// once the dynamic sections are sized; -1 means none.  Each is kept in 32 bits
// (a 32-bit output's GOT and PLT offsets and any count of its relocations fit)
// and reads as the 64-bit value: a count sign-extended, an offset of all ones
// as all ones.  Every symbol's entry carries two, so the entry stays small.
struct elf_got_count {
  int32_t bits;
  operator int64_t() const { return bits; }
  elf_got_count& operator=(int64_t v) {
    bits = static_cast<int32_t>(v);
    return *this;
  }
  elf_got_count& operator+=(int64_t v) { return *this = bits + v; }
};
struct elf_got_offset {
  uint32_t bits;
  operator uint64_t() const { return bits == ~uint32_t{0} ? ~uint64_t{0} : bits; }
  elf_got_offset& operator=(uint64_t v) {
    bits = static_cast<uint32_t>(v);
    return *this;
  }
};
union elf_got_plt {
  elf_got_count refcount;
  elf_got_offset offset;
};
static_assert(sizeof(elf_got_plt) == 4);

// Visibility codes in the low two bits of st_other.
enum : uint8_t {
  ELF_VISIBILITY_DEFAULT = 0,
  ELF_VISIBILITY_INTERNAL = 1,
  ELF_VISIBILITY_HIDDEN = 2,
  ELF_VISIBILITY_PROTECTED = 3,
};
inline uint8_t elf_visibility(uint8_t st_other) { return st_other & 3; }

enum : uint8_t {
  ELF_VERSION_UNKNOWN = 0,
  ELF_VERSION_NONE = 1,
  ELF_VERSION_VERSIONED = 2,
  ELF_VERSION_HIDDEN = 3,
};

// Output symbol-table indexes before the symbol is written.
enum : int32_t {
  ELF_SYMTAB_UNASSIGNED = -1,
  ELF_SYMTAB_NEEDED = -2,     // a relocation needs it: always written
  ELF_SYMTAB_DISCARDED = -3,  // defined in a discarded section: never written
};

constexpr uint8_t ELF_STT_GNU_IFUNC = 10;

struct elf_link_sym;
struct elf_dynsym_state;

// The facts only some entries carry (symbols of shared objects, dynamic
// relocations and symbols, versions, vtables, start/stop sections), kept apart and made on
// first need: a link touches every byte of every entry, and most entries of a
// link never need these.
struct elf_link_sym_extra {
  elf_dyn_reloc_count* dyn_relocs;
  elf_link_sym* alias;              // next member of a shared object's ring of symbols with one value
  quib_version_node* version_node;  // the version node of a symbol the link defines
  elf_iverdef* verdef;              // the version definition of a shared input's symbol
  void* vtable_or_section;
  uint32_t dynstr_offset;  // the name's .dynstr string, once the entry has a .dynsym index
};

// A symbol's size, kept in 32 bits (a 32-bit file's st_size) and read as 64.
struct elf_sym_size {
  uint32_t bits;
  operator uint64_t() const { return bits; }
  elf_sym_size& operator=(uint64_t v) {
    bits = static_cast<uint32_t>(v);
    return *this;
  }
};

// The fields are ordered to leave no padding: the first two bytes fill the
// base's, the target's fields come right behind the flags.
struct elf_link_sym : quib_link_sym {
  uint8_t elf_type;
  uint8_t st_other;
  int32_t symtab_index;
  int32_t dynsym_index;
  elf_got_plt got;
  elf_got_plt plt;
  elf_sym_size sym_size;
  elf_link_sym_extra* extra;  // null while none of its facts is set
  uint8_t target_byte;
  uint32_t obj_ref : 1;
  uint32_t obj_def : 1;
  uint32_t dyn_ref : 1;
  uint32_t dyn_def : 1;
  uint32_t obj_ref_strong : 1;
  uint32_t ir_ref_strong : 1;
  uint32_t dyn_adjusted : 1;
  uint32_t needs_copy : 1;
  uint32_t needs_plt : 1;
  uint32_t not_elf : 1;
  uint32_t version_state : 2;
  uint32_t forced_local : 1;
  uint32_t make_dynamic : 1;
  uint32_t gc_mark : 1;
  uint32_t non_got_ref : 1;
  uint32_t defined_in_dynamic : 1;
  uint32_t dyn_ref_strong : 1;
  uint32_t address_taken : 1;
  uint32_t unique_global : 1;
  uint32_t protected_def : 1;
  uint32_t start_stop : 1;
  uint32_t weak_alias : 1;
};

// An entry's extra facts for reading: all null when it has none.
inline const elf_link_sym_extra& elf_link_extra(const elf_link_sym* entry) {
  static constexpr elf_link_sym_extra none{};
  return entry->extra ? *entry->extra : none;
}
// Whether the entry is a common symbol the link allocated: defined, but by
// neither a regular object nor a shared one.
inline bool elf_link_common_definition(const elf_link_sym* e) {
  return quib_link_sym_defined(e) && !e->obj_def && !e->dyn_def;
}
// An entry's extra facts for writing, made cleared from the table's memory on
// first need; null (the error set) when memory runs out.
elf_link_sym_extra* elf_link_extra_for(quib_link_table* table, elf_link_sym* entry);
// Sets one extra fact; a null one on an entry without the record needs none.
template <class T>
void elf_link_set_extra(quib_link_table* table, elf_link_sym* entry, T elf_link_sym_extra::*fact,
                        std::type_identity_t<T> value) {
  if (value || entry->extra) elf_link_extra_for(table, entry)->*fact = value;
}

// A library name or run path, with the input it came from.
struct elf_needed_entry {
  elf_needed_entry* next;
  const char* name;
  quib* owner;
};

// A local symbol given a .dynsym entry.
struct elf_local_dynsym {
  elf_local_dynsym* next;
  quib* input;
  uint64_t input_index;
  int64_t dynamic_index;
  uint64_t dynstr_offset;
  elf_isym* symbol;
};

// A shared object whose symbols were added.
struct elf_loaded_entry {
  elf_loaded_entry* next;
  quib* input;
};

// The last local symbols read from one input: the reader's cache record
// (elf_cached_local_symbol), kept in the table.

// Back-end identities of link tables.
enum : uint32_t {
  ELF_TABLE_ID_SPARC = ELF_TARGET_ID_SPARC,
  ELF_TABLE_ID_GENERIC = ELF_TARGET_ID_GENERIC,
};

// The linker-made sections, each null until made.
// A block reused by successive reads of sections' relocations.
struct elf_reloc_scratch {
  void* block;
  uint64_t size;
};

struct elf_linker_sections {
  quib_section* got;
  quib_section* got_plt;
  quib_section* rel_got;
  quib_section* plt;
  quib_section* rel_plt;
  quib_section* dynbss;
  quib_section* rel_bss;
  quib_section* data_rel_ro;
  quib_section* rel_data_rel_ro;
  quib_section* unused;
  quib_section* iplt;
  quib_section* rel_iplt;
  quib_section* rel_ifunc;
  quib_section* dynsym;
  quib_section* relr;
  quib_section* interp;
  quib_section* dynstr;
  quib_section* dynamic;
  quib_section* hash;
  quib_section* gnu_hash;
  quib_section* verdef;   // .gnu.version_d
  quib_section* versym;   // .gnu.version
  quib_section* verneed;  // .gnu.version_r
};

// What the back end decided the symbols need from the GOT, PLT and copy
// families, counted as it decides (it asks the families for each entry's
// offset); the families size their sections from these counts.  The target's
// layout facts are set by the back end before it decides.
struct elf_linkage_counts {
  // The target's layout.
  uint32_t plt_header_size;   // bytes before the first entry of a nonempty PLT
  uint32_t plt_entry_size;    // bytes of one PLT entry
  uint32_t plt_trailer_size;  // bytes after the last entry of a nonempty .plt
  uint32_t got_header_size;   // bytes of .got before its first slot
  uint32_t got_entry_size;    // bytes of one GOT word
  uint64_t got_symbol_bias;   // a .got this large moves _GLOBAL_OFFSET_TABLE_ this far in; 0 never
  // The records.
  uint64_t plt_entries;    // in .plt
  uint64_t iplt_entries;   // in .iplt, where there is no .plt
  uint64_t plt_relocs;     // in .rela.plt / .rel.plt
  uint64_t got_words;      // .got slots, in words
  uint64_t got_plt_words;  // .got.plt words after its header
  uint64_t got_relocs;     // in .rela.got / .rel.got
  uint64_t bss_copies;     // COPY records of variables copied to .dynbss
  uint64_t relro_copies;   // COPY records of variables copied to .data.rel.ro
};

// What sorting the dynamic relocations found, for .dynamic to read; the
// dynamic relocation family alone sets it, once addresses are known.
struct elf_dynamic_relocs_result {
  uint64_t relative_count;  // leading relative relocations of the sorted dynamic relocations
  uint32_t sorted_type;     // SHT_REL or SHT_RELA of the sorted section, 0 when none was sorted
  uint64_t relr_entsize;    // entry size of the packed relative relocations, 0 without them
};

// The output sections the ELF linker edits or reads once they are laid out,
// recorded as the output makes them: the first of each name, as a lookup by
// name would find it; null when the link makes none (a script that discards
// the inputs makes none).
struct elf_output_sections {
  quib_section* eh_frame;  // .eh_frame
  quib_section* sframe;    // .sframe
  quib_section* rela_dyn;  // .rela.dyn
  quib_section* rel_dyn;   // .rel.dyn
};

struct elf_link_table : quib_link_table {
  uint32_t table_id;
  bool dynamic_sections_created;
  bool dynamic_relocs;
  bool ifunc_present;
  bool pltgot_required;
  bool jmprel_required;
  bool loading_needed_libraries;
  quib* dynobj;
  int64_t got_init;
  int64_t plt_init;
  int64_t got_offset_init;
  int64_t plt_offset_init;
  uint64_t dynsym_count;
  uint64_t local_dynsym_count;
  elf_strtab* dynstr;
  void* output_symbol_buffer;
  uint64_t output_symbol_count;
  elf_dynsym_state* dynsym_state;  // the numbered .dynsym, once the dynamic symbols are numbered
  elf_needed_entry* needed;
  quib_section* text_index_section;
  quib_section* data_index_section;
  elf_link_sym* got_sym;
  elf_link_sym* plt_sym;
  elf_link_sym* dynamic_sym;
  quib_merge_group* merge_groups;
  quib_stab_link_info* stab_info;
  void* eh_frame_hdr_info;
  void* sframe_encoder;
  elf_local_dynsym* local_dynsyms;
  elf_needed_entry* runpath;
  quib_section* tls_section;
  uint64_t tls_size;
  void* tlsdesc_state;
  uint32_t target_os;
  elf_loaded_entry* loaded;
  elf_local_symbol_cache local_symbol_cache;
  elf_linker_sections sections;
  elf_dynamic_relocs_result dynamic_relocs_result;  // see elf_link_dynamic_relocs_result
  elf_linkage_counts linkage;                       // see elf_linkage_counts
  elf_output_sections output_sections;
  const char* interpreter;                    // the name .interp holds: the target's default unless the link names one
  const elf_section_family* const* families;  // the linker-made section families, in link order
  uint32_t family_count;
  elf_gc_work_list* gc_work_list;   // while sections are marked for garbage collection
  elf_reloc_scratch reloc_scratch;  // the check pass's relocations, one section at a time
  bool vtables_recorded;            // some relocation made a vtable record
};

// The ELF table of a link context, or null when the link's table is of another kind.
inline elf_link_table* elf_link_table_of(quib_link_context* link) {
  quib_link_table* table = link ? link->link_table : nullptr;
  return table && table->table_kind == QUIB_LINK_TABLE_ELF ? static_cast<elf_link_table*>(table) : nullptr;
}

// The back end's hide-symbol and copy-indirect hooks of the output, or their defaults.
void elf_backend_hide_symbol(quib_link_context* link, elf_link_sym* entry, bool force_local);
void elf_backend_copy_indirect_symbol(quib_link_context* link, elf_link_sym* target, elf_link_sym* indirect);

// ---- table life ----
bool elf_link_table_init(elf_link_table* table, quib* output, quib_hash_constructor constructor, uint32_t entry_size,
                         uint32_t table_id);
quib_link_table* elf_link_table_create(quib* output);
quib_hash_entry* elf_link_new_sym(quib_hash_entry* entry, quib_hash_table* table, const char* name);
void elf_link_table_free(quib* output);

// ---- entries standing for others, hidden entries ----
void elf_link_hide_symbol(quib_link_context* link, elf_link_sym* entry, bool force_local);
// The ELF vectors' hide_symbol slot; the entry is an ELF one only on an ELF table.
void elf_link_target_hide_symbol(quib* output, quib_link_context* link, quib_link_sym* entry);
void elf_link_copy_indirect_symbol(quib_link_context* link, elf_link_sym* target, elf_link_sym* indirect);
bool elf_link_record_script_assignment(quib* output, quib_link_context* link, const char* name, bool provide,
                                       bool hidden);
bool elf_link_always_true();

// The first member of a weak-alias ring that is not itself marked weak_alias.
elf_link_sym* elf_link_real_definition(elf_link_sym* entry);

// ---- dynamic symbols ----
// Gives the entry a .dynsym index and its name a .dynstr string (once).
bool elf_link_record_dynamic_symbol(quib_link_context* link, elf_link_sym* entry);
// Marks a symbol for dynamic export (--dynamic-list, --dynamic-list-data);
// symbol is the input's symbol when there is one.
void elf_link_mark_dynamic_export(quib_link_context* link, elf_link_sym* entry, const elf_isym* symbol);

// ---- front-end accessors ----
void elf_link_set_needed_name(quib* file, const char* name);
const char* elf_link_get_needed_name(quib* file);
uint32_t elf_link_get_dyn_lib_class(quib* file);
void elf_link_set_dyn_lib_class(quib* file, uint32_t bits);
elf_needed_entry* elf_link_needed_list(quib* file, quib_link_context* link);
elf_needed_entry* elf_link_runpath_list(quib* file, quib_link_context* link);
bool elf_link_same_section_type(quib* file1, quib_section* section1, quib* file2, quib_section* section2);
