// Swapping ELF32 records between their file forms and the widened in-memory
// forms, through the header-order accessors of the file's vector, with the
// widening of reserved section indexes and the ELF32 class table.
#include "quib/elf/elfcode.h"

#include "quib/core/byteorder.h"
#include "quib/core/quib.h"
#include "quib/elf/elf.h"

namespace {

// True only when the file has a back end and that back end sets sign_extended_addresses; without a
// back end, addresses are read unsigned.
bool sign_extends(const quib* file) {
  const elf_backend_hooks* bed = elf_backend_of(file);
  return bed && bed->flags.sign_extended_addresses;
}

// True only when a back end is present and asks for p_paddr to be written as zero.
bool p_paddr_zero(const quib* file) {
  const elf_backend_hooks* bed = elf_backend_of(file);
  return bed && bed->flags.p_paddr_zero;
}

// Both readers go through the target's header accessors, so the byte order used is the one the
// file's vector gives for headers, not for data.
uint64_t get32(const quib* file, const uint8_t* p) { return file->target->header_get_u32(p); }
uint64_t get16(const quib* file, const uint8_t* p) { return file->target->header_get_u16(p); }
// An address field: signed when the back end sign-extends addresses.
uint64_t get_addr(const quib* file, const uint8_t* p, bool sign) {
  // Either branch yields 64 bits: with sign set, a field of 0x80000000 widens to
  // 0xffffffff80000000, otherwise to 0x0000000080000000.
  return sign ? static_cast<uint64_t>(file->target->header_get_s32(p)) : file->target->header_get_u32(p);
}
void put32(const quib* file, uint64_t v, uint8_t* p) { file->target->header_put_32(v, p); }
void put16(const quib* file, uint64_t v, uint8_t* p) { file->target->header_put_16(v, p); }

}  // namespace

// Reads the 52-byte file header at its fixed field offsets. The 16-bit counts and indexes land in
// 32-bit fields exactly as read, so an escaped e_shnum of 0 or an e_shstrndx of 0xffff is left for
// the caller to resolve from section header 0.
void elf32_swap_in_ehdr(quib* file, const uint8_t* src, elf_iehdr* dst) {
  bool sign = sign_extends(file);
  for (uint32_t i = 0; i < EI_NIDENT; i++) dst->e_ident[i] = src[i];
  dst->e_type = static_cast<uint16_t>(get16(file, src + 16));
  dst->e_machine = static_cast<uint16_t>(get16(file, src + 18));
  dst->e_version = static_cast<uint32_t>(get32(file, src + 20));
  dst->e_entry = get_addr(file, src + 24, sign);
  dst->e_phoff = get32(file, src + 28);
  dst->e_shoff = get32(file, src + 32);
  dst->e_flags = static_cast<uint32_t>(get32(file, src + 36));
  dst->e_ehsize = static_cast<uint32_t>(get16(file, src + 40));
  dst->e_phentsize = static_cast<uint32_t>(get16(file, src + 42));
  dst->e_phnum = static_cast<uint32_t>(get16(file, src + 44));
  dst->e_shentsize = static_cast<uint32_t>(get16(file, src + 46));
  dst->e_shnum = static_cast<uint32_t>(get16(file, src + 48));
  dst->e_shstrndx = static_cast<uint32_t>(get16(file, src + 50));
}

// The inverse of elf32_swap_in_ehdr. The section-header fields come last because the file's
// QUIB_F_NO_SECTION_HEADERS flag decides what they hold.
void elf32_swap_out_ehdr(quib* file, const elf_iehdr* src, uint8_t* dst) {
  for (uint32_t i = 0; i < EI_NIDENT; i++) dst[i] = src->e_ident[i];
  put16(file, src->e_type, dst + 16);
  put16(file, src->e_machine, dst + 18);
  put32(file, src->e_version, dst + 20);
  put32(file, src->e_entry, dst + 24);
  put32(file, src->e_phoff, dst + 28);
  put32(file, src->e_flags, dst + 36);
  put16(file, src->e_ehsize, dst + 40);
  put16(file, src->e_phentsize, dst + 42);
  // A program header count of 0xffff or more is clamped to PN_XNUM; for example, 70000 is written
  // as 0xffff.
  put16(file, src->e_phnum < PN_XNUM ? src->e_phnum : PN_XNUM, dst + 44);
  // Without section headers, the offset, entry size, count and string-table index are all written
  // as 0, whatever the widened record holds.
  if (file->flags & QUIB_F_NO_SECTION_HEADERS) {
    put32(file, 0, dst + 32);
    put16(file, 0, dst + 46);
    put16(file, 0, dst + 48);
    put16(file, 0, dst + 50);
    return;
  }
  // Counts and indexes that do not fit escape into section header 0.
  put32(file, src->e_shoff, dst + 32);
  put16(file, src->e_shentsize, dst + 46);
  // Counts from 0xff00 up are written as 0, and string-table indexes from 0xff00 up as 0xffff; for
  // example, e_shnum 65280 gives 0 and e_shstrndx 70000 gives 0xffff.
  put16(file, src->e_shnum >= ELF_FILE_SHN_LORESERVE ? 0 : src->e_shnum, dst + 48);
  put16(file, src->e_shstrndx >= ELF_FILE_SHN_LORESERVE ? ELF_FILE_SHN_XINDEX : src->e_shstrndx, dst + 50);
}

// Reads one 40-byte section header. The section and contents links start null, since a header that
// has just been read owns nothing yet.
void elf32_swap_in_shdr(quib* file, const uint8_t* src, elf_ishdr* dst) {
  dst->sh_name = static_cast<uint32_t>(get32(file, src));
  dst->sh_type = static_cast<uint32_t>(get32(file, src + 4));
  dst->sh_flags = get32(file, src + 8);
  dst->sh_addr = get_addr(file, src + 12, sign_extends(file));
  dst->sh_offset = get32(file, src + 16);
  dst->sh_size = get32(file, src + 20);
  dst->sh_link = static_cast<uint32_t>(get32(file, src + 24));
  dst->sh_info = static_cast<uint32_t>(get32(file, src + 28));
  dst->sh_addralign = get32(file, src + 32);
  dst->sh_entsize = get32(file, src + 36);
  dst->section = nullptr;
  dst->contents = nullptr;
  // SHT_NOBITS sections take no file space, so only other types are checked against the file's
  // size limit.
  if (dst->sh_type == SHT_NOBITS) return;
  uint64_t bound = quib_io_size_limit(file);
  // A zero bound turns the check off. The test is written as bound - offset < size so that offset
  // + size cannot overflow; with bound 1000, offset 900 and size 200, 100 < 200 flags the header.
  if (bound && (dst->sh_offset > bound || bound - dst->sh_offset < dst->sh_size)) {
    // One header warning per file; the header is kept as read.
    if (!file->size_warning_given) _quib_report("warning: %pB has a section extending past end of file", file);
    // Both flags are set for every oversized header, so section_past_end is recorded even after
    // the single warning has been printed.
    file->size_warning_given = 1;
    file->section_past_end = 1;
  }
}

void elf32_swap_out_shdr(quib* file, const elf_ishdr* src, uint8_t* dst) {
  put32(file, src->sh_name, dst);
  put32(file, src->sh_type, dst + 4);
  put32(file, src->sh_flags, dst + 8);
  put32(file, src->sh_addr, dst + 12);
  put32(file, src->sh_offset, dst + 16);
  put32(file, src->sh_size, dst + 20);
  put32(file, src->sh_link, dst + 24);
  put32(file, src->sh_info, dst + 28);
  put32(file, src->sh_addralign, dst + 32);
  put32(file, src->sh_entsize, dst + 36);
}

// Virtual and physical addresses follow the back end's sign extension; offsets, sizes and
// alignment are read unsigned.
void elf32_swap_in_phdr(quib* file, const uint8_t* src, elf_iphdr* dst) {
  bool sign = sign_extends(file);
  dst->p_type = static_cast<uint32_t>(get32(file, src));
  dst->p_offset = get32(file, src + 4);
  dst->p_vaddr = get_addr(file, src + 8, sign);
  dst->p_paddr = get_addr(file, src + 12, sign);
  dst->p_filesz = get32(file, src + 16);
  dst->p_memsz = get32(file, src + 20);
  dst->p_flags = static_cast<uint32_t>(get32(file, src + 24));
  dst->p_align = get32(file, src + 28);
}

void elf32_swap_out_phdr(quib* file, const elf_iphdr* src, uint8_t* dst) {
  put32(file, src->p_type, dst);
  put32(file, src->p_offset, dst + 4);
  put32(file, src->p_vaddr, dst + 8);
  // A back end that sets p_paddr_zero gets 0 in every written p_paddr, whatever the record holds.
  put32(file, p_paddr_zero(file) ? 0 : src->p_paddr, dst + 12);
  put32(file, src->p_filesz, dst + 16);
  put32(file, src->p_memsz, dst + 20);
  put32(file, src->p_flags, dst + 24);
  put32(file, src->p_align, dst + 28);
}

// Picks the elf32_symbol_in instantiation for the target's header byte order and passes the
// sign-extension choice down; its result is returned unchanged.
bool elf32_swap_in_symbol(quib* file, const uint8_t* src, const uint8_t* shndx_word, elf_isym* dst) {
  bool sign = sign_extends(file);
  // The accessors the target's header order gives (an unknown order reads as big-endian).
  if (file->target->header_order == QUIB_ENDIAN_LITTLE)
    return elf32_symbol_in<quib_get_le32, quib_get_le16>(src, shndx_word, sign, dst);
  return elf32_symbol_in<quib_get_be32, quib_get_be16>(src, shndx_word, sign, dst);
}

void quib_elf32_swap_symbol_out(quib* file, const elf_isym* src, uint8_t* dst, uint8_t* shndx_word) {
  put32(file, src->st_name, dst);
  put32(file, src->st_value, dst + 4);
  put32(file, src->st_size, dst + 8);
  dst[12] = src->st_info;
  dst[13] = src->st_other;
  uint32_t shndx = src->st_shndx;
  // Only real indexes from 0xff00 to 0xfffffeff go to the extension word; widened reserved values
  // from 0xffffff00 up keep just their low 16 bits.
  if (shndx >= ELF_FILE_SHN_LORESERVE && shndx < SHN_LORESERVE) {
    // A real index that does not fit the 16-bit field.
    if (!shndx_word) quib_abort(__func__);
    put32(file, shndx, shndx_word);
    shndx = ELF_FILE_SHN_XINDEX;
  }
  // Masking narrows a widened reserved index back to the file range; for example, SHN_ABS
  // 0xfffffff1 becomes 0xfff1, and the escape becomes 0xffff.
  put16(file, shndx & 0xffff, dst + 14);
}

// REL entries are read into the RELA record with a zero addend, so later code can treat both kinds
// alike.
void elf32_swap_in_rel(quib* file, const uint8_t* src, elf_irela* dst) {
  dst->r_offset = get32(file, src);
  dst->r_info = get32(file, src + 4);
  dst->r_addend = 0;
}

void elf32_swap_in_rela(quib* file, const uint8_t* src, elf_irela* dst) {
  dst->r_offset = get32(file, src);
  dst->r_info = get32(file, src + 4);
  // The addend is read as a signed 32-bit field and widened into the signed r_addend.
  dst->r_addend = file->target->header_get_s32(src + 8);
}

// Writes only the offset and info; r_addend is dropped because the REL form has no field for it.
void elf32_swap_out_rel(quib* file, const elf_irela* src, uint8_t* dst) {
  put32(file, src->r_offset, dst);
  put32(file, src->r_info, dst + 4);
}

void elf32_swap_out_rela(quib* file, const elf_irela* src, uint8_t* dst) {
  put32(file, src->r_offset, dst);
  put32(file, src->r_info, dst + 4);
  put32(file, static_cast<uint64_t>(src->r_addend), dst + 8);
}

void elf32_swap_in_dyn(quib* file, const uint8_t* src, elf_idyn* dst) {
  dst->d_tag = get32(file, src);
  dst->d_val = get32(file, src + 4);
}

void elf32_swap_out_dyn(quib* file, const elf_idyn* src, uint8_t* dst) {
  put32(file, src->d_tag, dst);
  put32(file, src->d_val, dst + 4);
}

// Class-independent code reads record sizes and reaches the ELF32 readers, writers and swaps
// through this record. constinit makes it constant-initialized, so it can be used before dynamic
// initialization runs.
constinit const elf_class_table elf32_class_table = {
    .header_size = ELF32_EHDR_SIZE,
    .phdr_size = ELF32_PHDR_SIZE,
    .shdr_size = ELF32_SHDR_SIZE,
    .rel_size = ELF32_REL_SIZE,
    .rela_size = ELF32_RELA_SIZE,
    .sym_size = ELF32_SYM_SIZE,
    .dyn_size = ELF32_DYN_SIZE,
    .note_header_size = ELF32_NOTE_HEADER_SIZE + 1,
    .hash_entry_size = 4,
    .relocs_per_entry = 1,
    .arch_size = 32,
    .file_align_log2 = 2,
    .elf_class = ELFCLASS32,
    .elf_version = EV_CURRENT,
    .write_phdrs = elf32_write_phdrs,
    .write_headers = elf32_write_headers,
    .hash_contents = elf32_hash_contents,
    .write_relocs = quib_elf32_write_relocs,
    .symbol_in = elf32_swap_in_symbol,
    .symbol_out = quib_elf32_swap_symbol_out,
    .read_relocs = elf32_read_relocs,
    .read_symbols = elf32_read_symbols,
    .dyn_in = elf32_swap_in_dyn,
    .dyn_out = elf32_swap_out_dyn,
    .rel_in = elf32_swap_in_rel,
    .rel_out = elf32_swap_out_rel,
    .rela_in = elf32_swap_in_rela,
    .rela_out = elf32_swap_out_rela,
};
