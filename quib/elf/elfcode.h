// ELF32 records in their two forms: the packed file records and the widened
// in-memory records the rest of the library works with, the swaps between them,
// the ELF constants, and the ELF32 class table through which class-independent
// code reaches record sizes and the ELF32 readers and writers.
#pragma once
#include <cstdint>

struct quib;
struct quib_section;
struct quib_symbol;

// ---- identification and header values ----
enum : uint32_t {
  EI_MAG0 = 0,
  EI_MAG1 = 1,
  EI_MAG2 = 2,
  EI_MAG3 = 3,
  EI_CLASS = 4,
  EI_DATA = 5,
  EI_VERSION = 6,
  EI_OSABI = 7,
  EI_ABIVERSION = 8,
  EI_NIDENT = 16,
};
enum : uint8_t {
  ELFCLASSNONE = 0,
  ELFCLASS32 = 1,
  ELFCLASS64 = 2,
  ELFDATANONE = 0,
  ELFDATA2LSB = 1,
  ELFDATA2MSB = 2,
  EV_NONE = 0,
  EV_CURRENT = 1,
};
enum : uint16_t {
  ET_NONE = 0,
  ET_REL = 1,
  ET_EXEC = 2,
  ET_DYN = 3,
  ET_CORE = 4,
};
enum : uint16_t {
  EM_NONE = 0,
  EM_SPARC = 2,
  EM_SPARC32PLUS = 18,
  EM_SPARCV9 = 43,
};
// e_phnum escape: the real count is in sh_info of section header 0.
constexpr uint32_t PN_XNUM = 0xffff;

// ---- section indexes ----
// File form (16 bits).
constexpr uint32_t ELF_FILE_SHN_LORESERVE = 0xff00;
constexpr uint32_t ELF_FILE_SHN_XINDEX = 0xffff;
// In memory the reserved range is widened to 0xffffff00-0xffffffff.
enum : uint32_t {
  SHN_UNDEF = 0,
  SHN_LORESERVE = 0xffffff00,
  SHN_LOPROC = 0xffffff00,
  SHN_HIPROC = 0xffffff1f,
  SHN_LOOS = 0xffffff20,
  SHN_HIOS = 0xffffff3f,
  SHN_ABS = 0xfffffff1,
  SHN_COMMON = 0xfffffff2,
  SHN_XINDEX = 0xffffffff,
  SHN_HIRESERVE = 0xffffffff,
  SHN_BAD = 0xfffffeff,  // no index
  // Placeholders for the tables of a file being copied.
  SHN_PLACEHOLDER_SYMTAB = 0xffffff40,
  SHN_PLACEHOLDER_DYNSYM = 0xffffff41,
  SHN_PLACEHOLDER_STRTAB = 0xffffff42,
  SHN_PLACEHOLDER_SHSTRTAB = 0xffffff43,
  SHN_PLACEHOLDER_SYMTAB_SHNDX = 0xffffff44,
};

// ---- section types and flags ----
enum : uint32_t {
  SHT_NULL = 0,
  SHT_PROGBITS = 1,
  SHT_SYMTAB = 2,
  SHT_STRTAB = 3,
  SHT_RELA = 4,
  SHT_HASH = 5,
  SHT_DYNAMIC = 6,
  SHT_NOTE = 7,
  SHT_NOBITS = 8,
  SHT_REL = 9,
  SHT_SHLIB = 10,
  SHT_DYNSYM = 11,
  SHT_INIT_ARRAY = 14,
  SHT_FINI_ARRAY = 15,
  SHT_PREINIT_ARRAY = 16,
  SHT_GROUP = 17,
  SHT_SYMTAB_SHNDX = 18,
  SHT_RELR = 19,
  SHT_LOOS = 0x60000000,
  SHT_SECONDARY_RELOC = 0x60000004,
  SHT_GNU_ATTRIBUTES = 0x6ffffff5,
  SHT_GNU_HASH = 0x6ffffff6,
  SHT_GNU_LIBLIST = 0x6ffffff7,
  SHT_GNU_VERDEF = 0x6ffffffd,
  SHT_GNU_VERNEED = 0x6ffffffe,
  SHT_GNU_VERSYM = 0x6fffffff,
  SHT_LOPROC = 0x70000000,
  SHT_HIPROC = 0x7fffffff,
  SHT_LOUSER = 0x80000000,
  SHT_HIUSER = 0xffffffff,
};
enum : uint64_t {
  SHF_WRITE = 0x1,
  SHF_ALLOC = 0x2,
  SHF_EXECINSTR = 0x4,
  SHF_MERGE = 0x10,
  SHF_STRINGS = 0x20,
  SHF_INFO_LINK = 0x40,
  SHF_LINK_ORDER = 0x80,
  SHF_OS_NONCONFORMING = 0x100,
  SHF_GROUP = 0x200,
  SHF_TLS = 0x400,
  SHF_COMPRESSED = 0x800,
  SHF_GNU_RETAIN = 0x200000,
  SHF_GNU_MBIND = 0x1000000,
  SHF_EXCLUDE = 0x80000000,
};

// ---- program header types and flags ----
enum : uint32_t {
  PT_NULL = 0,
  PT_LOAD = 1,
  PT_DYNAMIC = 2,
  PT_INTERP = 3,
  PT_NOTE = 4,
  PT_SHLIB = 5,
  PT_PHDR = 6,
  PT_TLS = 7,
  PT_GNU_EH_FRAME = 0x6474e550,
  PT_GNU_STACK = 0x6474e551,
  PT_GNU_RELRO = 0x6474e552,
  PT_GNU_PROPERTY = 0x6474e553,
  PT_GNU_SFRAME = 0x6474e554,
  PF_X = 1,
  PF_W = 2,
  PF_R = 4,
};

// ---- symbols ----
enum : uint8_t {
  STB_LOCAL = 0,
  STB_GLOBAL = 1,
  STB_WEAK = 2,
  STB_GNU_UNIQUE = 10,
  STT_NOTYPE = 0,
  STT_OBJECT = 1,
  STT_FUNC = 2,
  STT_SECTION = 3,
  STT_FILE = 4,
  STT_COMMON = 5,
  STT_TLS = 6,
  STT_RELC = 8,
  STT_SRELC = 9,
  STT_GNU_IFUNC = 10,
  STV_DEFAULT = 0,
  STV_INTERNAL = 1,
  STV_HIDDEN = 2,
  STV_PROTECTED = 3,
};
constexpr uint8_t elf_st_bind(uint8_t info) { return info >> 4; }
constexpr uint8_t elf_st_type(uint8_t info) { return info & 0xf; }
constexpr uint8_t elf_st_info(uint8_t bind, uint8_t type) { return static_cast<uint8_t>(bind << 4 | (type & 0xf)); }
constexpr uint8_t elf_st_visibility(uint8_t other) { return other & 3; }

// ---- file-form sizes and field offsets ----
enum : uint32_t {
  ELF32_EHDR_SIZE = 52,
  ELF32_SHDR_SIZE = 40,
  ELF32_PHDR_SIZE = 32,
  ELF32_SYM_SIZE = 16,
  ELF32_REL_SIZE = 8,
  ELF32_RELA_SIZE = 12,
  ELF32_DYN_SIZE = 8,
  ELF32_NOTE_HEADER_SIZE = 12,
};

// ---- in-memory forms ----
struct elf_iehdr {
  uint8_t e_ident[EI_NIDENT];
  uint64_t e_entry;
  uint64_t e_phoff;
  uint64_t e_shoff;
  uint32_t e_version;
  uint32_t e_flags;
  uint16_t e_type;
  uint16_t e_machine;
  // 32 bits each, so that the escaped counts of the file form hold their real values.
  uint32_t e_ehsize;
  uint32_t e_phentsize;
  uint32_t e_phnum;
  uint32_t e_shentsize;
  uint32_t e_shnum;
  uint32_t e_shstrndx;
};

struct elf_ishdr {
  uint32_t sh_name;
  uint32_t sh_type;
  uint64_t sh_flags;
  uint64_t sh_addr;
  uint64_t sh_offset;
  uint64_t sh_size;
  uint32_t sh_link;
  uint32_t sh_info;
  uint64_t sh_addralign;
  uint64_t sh_entsize;
  quib_section* section;  // the section made from this header, if any
  uint8_t* contents;      // the loaded bytes (string tables, built relocations), if any
};

struct elf_iphdr {
  uint32_t p_type;
  uint32_t p_flags;
  uint64_t p_offset;
  uint64_t p_vaddr;
  uint64_t p_paddr;
  uint64_t p_filesz;
  uint64_t p_memsz;
  uint64_t p_align;
};

struct elf_isym {
  uint64_t st_value;
  uint64_t st_size;
  uint32_t st_name;
  uint8_t st_info;
  uint8_t st_other;
  uint8_t target_mark;  // a back end's own mark; no file form holds it
  uint32_t st_shndx;
};

// REL entries use the same record with r_addend 0.
struct elf_irela {
  uint64_t r_offset;
  uint64_t r_info;
  int64_t r_addend;
};

struct elf_idyn {
  uint64_t d_tag;
  uint64_t d_val;
};

// ---- r_info ----
constexpr uint64_t elf32_make_r_info(uint64_t symbol, uint32_t type) { return symbol << 8 | (type & 0xff); }
constexpr uint64_t elf32_get_r_sym(uint64_t info) { return info >> 8; }
constexpr uint32_t elf32_get_r_type(uint64_t info) { return static_cast<uint32_t>(info & 0xff); }

// ---- swapping (the file gives the byte order and the back-end record) ----
void elf32_swap_in_ehdr(quib* file, const uint8_t* src, elf_iehdr* dst);
void elf32_swap_out_ehdr(quib* file, const elf_iehdr* src, uint8_t* dst);
void elf32_swap_in_shdr(quib* file, const uint8_t* src, elf_ishdr* dst);
void elf32_swap_out_shdr(quib* file, const elf_ishdr* src, uint8_t* dst);
void elf32_swap_in_phdr(quib* file, const uint8_t* src, elf_iphdr* dst);
void elf32_swap_out_phdr(quib* file, const elf_iphdr* src, uint8_t* dst);
// false for an escaped section index without an extension word.
bool elf32_swap_in_symbol(quib* file, const uint8_t* src, const uint8_t* shndx_word, elf_isym* dst);
// elf32_swap_in_symbol in one byte order (Get32 and Get16 its accessors),
// addresses sign-extended when sign; inline, as reading a symbol table
// swaps every entry.
template <uint64_t (*Get32)(const void*), uint64_t (*Get16)(const void*)>
inline bool elf32_symbol_in(const uint8_t* src, const uint8_t* shndx_word, bool sign, elf_isym* dst) {
  uint64_t value = Get32(src + 4);
  dst->st_name = static_cast<uint32_t>(Get32(src));
  dst->st_value = sign ? static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(value))) : value;
  dst->st_size = Get32(src + 8);
  dst->st_info = src[12];
  dst->st_other = src[13];
  uint32_t shndx = static_cast<uint32_t>(Get16(src + 14));
  if (shndx == ELF_FILE_SHN_XINDEX) {
    if (!shndx_word) return false;
    shndx = static_cast<uint32_t>(Get32(shndx_word));
  } else if (shndx >= ELF_FILE_SHN_LORESERVE) {
    shndx -= 0x10000;  // into the widened reserved range
  }
  dst->st_shndx = shndx;
  dst->target_mark = 0;
  return true;
}
void quib_elf32_swap_symbol_out(quib* file, const elf_isym* src, uint8_t* dst, uint8_t* shndx_word);
void elf32_swap_in_rel(quib* file, const uint8_t* src, elf_irela* dst);
void elf32_swap_in_rela(quib* file, const uint8_t* src, elf_irela* dst);
void elf32_swap_out_rel(quib* file, const elf_irela* src, uint8_t* dst);
void elf32_swap_out_rela(quib* file, const elf_irela* src, uint8_t* dst);
void elf32_swap_in_dyn(quib* file, const uint8_t* src, elf_idyn* dst);
void elf32_swap_out_dyn(quib* file, const elf_idyn* src, uint8_t* dst);

// ---- writers (output files) ----
using elf_digest_fn = void (*)(const void* data, uint64_t length, void* context);
bool elf32_write_headers(quib* file);
int elf32_write_phdrs(quib* file, const elf_iphdr* phdrs, uint32_t count);
// Builds the REL/RELA contents of one output section; sets *failed on failure
// and does nothing when it is already set.  Shaped for quib_map_over_sections.
void quib_elf32_write_relocs(quib* file, quib_section* section, void* failed);
bool elf32_hash_contents(quib* file, elf_digest_fn digest, void* context);

// ---- readers of other modules reached through the class table ----
bool elf32_read_relocs(quib* file, quib_section* section, quib_symbol** symbols, bool dynamic);
int64_t elf32_read_symbols(quib* file, quib_symbol** symbols, bool dynamic);

// ---- the class table ----
struct elf_class_table {
  uint8_t header_size;
  uint8_t phdr_size;
  uint8_t shdr_size;
  uint8_t rel_size;
  uint8_t rela_size;
  uint8_t sym_size;
  uint8_t dyn_size;
  uint8_t note_header_size;
  uint8_t hash_entry_size;
  uint8_t relocs_per_entry;
  uint8_t arch_size;
  uint8_t file_align_log2;
  uint8_t elf_class;
  uint8_t elf_version;

  int (*write_phdrs)(quib* file, const elf_iphdr* phdrs, uint32_t count);
  bool (*write_headers)(quib* file);
  bool (*hash_contents)(quib* file, elf_digest_fn digest, void* context);
  void (*write_relocs)(quib* file, quib_section* section, void* failed);
  bool (*symbol_in)(quib* file, const uint8_t* src, const uint8_t* shndx_word, elf_isym* dst);
  void (*symbol_out)(quib* file, const elf_isym* src, uint8_t* dst, uint8_t* shndx_word);
  bool (*read_relocs)(quib* file, quib_section* section, quib_symbol** symbols, bool dynamic);
  int64_t (*read_symbols)(quib* file, quib_symbol** symbols, bool dynamic);
  void (*dyn_in)(quib* file, const uint8_t* src, elf_idyn* dst);
  void (*dyn_out)(quib* file, const elf_idyn* src, uint8_t* dst);
  void (*rel_in)(quib* file, const uint8_t* src, elf_irela* dst);
  void (*rel_out)(quib* file, const elf_irela* src, uint8_t* dst);
  void (*rela_in)(quib* file, const uint8_t* src, elf_irela* dst);
  void (*rela_out)(quib* file, const elf_irela* src, uint8_t* dst);
};

// The one ELF32 class record, shared by every ELF32 back end.
extern const elf_class_table elf32_class_table;
