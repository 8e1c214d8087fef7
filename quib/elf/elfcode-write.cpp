// The ELF32 writers that work directly on the records: the ELF header with the
// section header table, the program headers, the REL/RELA contents of an
// output section, and the digest feeder of build ids.
#include <cstdlib>

#include "quib/core/quib.h"
#include "quib/core/reloc.h"
#include "quib/core/section.h"
#include "quib/core/symbol.h"
#include "quib/elf/elf-write.h"
#include "quib/elf/elf.h"
#include "quib/elf/elfcode.h"

namespace {

bool write_at(quib* file, uint64_t position, const void* data, uint64_t size) {
  if (quib_io_seek(file, static_cast<int64_t>(position), SEEK_SET) != 0) return false;
  return quib_io_write(data, size, file) == static_cast<int64_t>(size);
}

}  // namespace

// Writes the ELF header at offset 0. Unless the output has no section headers, it then builds the
// whole section header table in one zeroed buffer and writes it at e_shoff.
bool elf32_write_headers(quib* file) {
  elf_file_data* data = elf_data(file);
  elf_iehdr* ehdr = &data->ehdr;
  uint8_t raw[ELF32_EHDR_SIZE];
  elf32_swap_out_ehdr(file, ehdr, raw);
  if (!write_at(file, 0, raw, sizeof raw)) return false;
  if (file->flags & QUIB_F_NO_SECTION_HEADERS) return true;

  // Counts and indexes the header cannot hold go into section header 0.
  if (data->shdr_count > 0) {
    // Section header 0 carries values the ELF header fields cannot hold: the program header count
    // goes in sh_info, the section count in sh_size and the string table index in sh_link. This
    // must be done before the headers are swapped out below.
    elf_ishdr* first = data->shdrs[0];
    if (ehdr->e_phnum >= PN_XNUM) first->sh_info = ehdr->e_phnum;
    if (ehdr->e_shnum >= ELF_FILE_SHN_LORESERVE) first->sh_size = ehdr->e_shnum;
    if (ehdr->e_shstrndx >= ELF_FILE_SHN_LORESERVE) first->sh_link = ehdr->e_shstrndx;
  }

  // The table is sized from e_shnum, not shdr_count. Slots past shdr_count stay all zero because
  // the pool allocation is zeroed.
  uint64_t size = static_cast<uint64_t>(ehdr->e_shnum) * ELF32_SHDR_SIZE;
  uint8_t* table = static_cast<uint8_t*>(quib_pool_zalloc(file, size));
  // A null result with a zero size is not a failure, since an empty table needs no memory.
  if (!table && size) return false;
  uint32_t count = ehdr->e_shnum < data->shdr_count ? ehdr->e_shnum : data->shdr_count;
  for (uint32_t i = 0; i < count; i++) elf32_swap_out_shdr(file, data->shdrs[i], table + i * ELF32_SHDR_SIZE);
  return write_at(file, ehdr->e_shoff, table, size);
}

// Writes at the current file position, so the caller must seek to the program header offset first.
// Returns -1 on the first short write and 0 otherwise.
int elf32_write_phdrs(quib* file, const elf_iphdr* phdrs, uint32_t count) {
  for (uint32_t i = 0; i < count; i++) {
    uint8_t raw[ELF32_PHDR_SIZE];
    elf32_swap_out_phdr(file, &phdrs[i], raw);
    if (quib_io_write(raw, sizeof raw, file) != static_cast<int64_t>(sizeof raw)) return -1;
  }
  return 0;
}

// Callback for quib_map_over_sections. The flag is shared by every section, so once one section
// fails the remaining ones are skipped. Builds the section's REL or RELA entries in pool memory
// hung on the reloc header.
void quib_elf32_write_relocs(quib* file, quib_section* section, void* failed_flag) {
  bool* failed = static_cast<bool*>(failed_flag);
  if (*failed) return;
  if (!(section->flags & QUIB_SEC_RELOC) || section->reloc_count == 0 || !quib_section_extra_of(section).out_relocs)
    return;

  elf_section_info* info = elf_section_data(section);
  // When both headers exist, the RELA one is used.
  elf_ishdr* hdr = info->rela.hdr ? info->rela.hdr : info->rel.hdr;
  if (!hdr) quib_abort(__func__);
  bool rela = hdr->sh_type == SHT_RELA;
  if (!rela && hdr->sh_type != SHT_REL) quib_abort(__func__);
  uint32_t entry_size = rela ? ELF32_RELA_SIZE : ELF32_REL_SIZE;
  // Entries are packed at the form's size; a header claiming another size would overrun the buffer.
  if (hdr->sh_entsize != entry_size) quib_abort(__func__);

  uint64_t size;
  if (__builtin_mul_overflow(static_cast<uint64_t>(section->reloc_count), hdr->sh_entsize, &size)) {
    quib_set_error(QUIB_ERR_NO_MEMORY);
    *failed = true;
    return;
  }
  hdr->sh_size = size;
  hdr->contents = static_cast<uint8_t*>(quib_pool_alloc(file, size));
  if (!hdr->contents) {
    quib_set_error(QUIB_ERR_NO_MEMORY);
    *failed = true;
    return;
  }

  // For executables and shared objects r_offset is an address, so the section's vma is added. For
  // relocatable output it stays an offset within the section.
  uint64_t base = file->flags & (QUIB_F_EXEC | QUIB_F_DYNAMIC) ? section->vma : 0;
  // Runs of relocations against one symbol look its index up once.
  quib_symbol* last_symbol = nullptr;
  int64_t last_index = 0;
  uint8_t* out = hdr->contents;
  for (uint32_t i = 0; i < section->reloc_count; i++, out += entry_size) {
    quib_reloc* reloc = quib_section_extra_of(section).out_relocs[i];
    quib_symbol* symbol = reloc->symbol_slot ? *reloc->symbol_slot : nullptr;
    int64_t index;
    // Both start out null, so leading relocations with no symbol take the cached index 0.
    if (symbol == last_symbol) {
      index = last_index;
    } else if (!symbol ||
               (quib_is_abs_section(symbol->section) && symbol->value == 0 && !(symbol->flags & QUIB_SYM_RELC))) {
      // Index 0 is the null symbol. It covers no symbol at all and a plain absolute zero that is
      // not a RELC symbol.
      index = 0;
    } else {
      index = elf_symbol_output_index(file, reloc->symbol_slot);
      if (index < 0) {
        *failed = true;
        return;
      }
    }
    last_symbol = symbol;
    last_index = index;

    // A symbol owned by a file of another target is kept only if elf_check_foreign_reloc accepts
    // the relocation.
    if (symbol && symbol->owner && symbol->owner->target != file->target && !elf_check_foreign_reloc(file, reloc)) {
      *failed = true;
      return;
    }
    if (!reloc->howto) {
      *failed = true;
      return;
    }
    // Adding 0x80000000 maps the signed 32-bit range onto 0..0xffffffff. For example, addend
    // 0x80000000 becomes 0x100000000, which is reported, yet the entry is still written.
    if (rela && reloc->howto->value_bits > 32 && static_cast<uint64_t>(reloc->addend) + 0x80000000ull > 0xffffffffull) {
      _quib_report("%pB: %pA+%llx: relocation addend %llx too large", file, section, reloc->address,
                   static_cast<uint64_t>(reloc->addend));
      quib_set_error(QUIB_ERR_BAD_VALUE);
      *failed = true;
    }
    elf_irela entry;
    entry.r_offset = base + reloc->address;
    // ELF32 r_info holds the symbol index above an 8-bit type. For example, index 5 with type 2
    // gives 0x502.
    entry.r_info = (static_cast<uint64_t>(index) << 8) + (reloc->howto->type & 0xff);
    entry.r_addend = reloc->addend;
    if (rela)
      elf32_swap_out_rela(file, &entry, out);
    else
      elf32_swap_out_rel(file, &entry, out);
  }

  // Secondary relocations are left to the backend, after all primary entries are packed.
  if (elf_section_extra(info).secondary_relocs_present &&
      !elf_backend_secondary_relocs_write(elf_backend_of(file), file, section))
    *failed = true;
}

namespace {

// Feeds count bytes of the file from offset, in pieces.
bool hash_file_bytes(quib* file, uint64_t offset, uint64_t count, elf_digest_fn digest, void* context) {
  // A zero count returns before any seek, so an empty range never touches the file position.
  if (count == 0) return true;
  if (quib_io_seek(file, static_cast<int64_t>(offset), SEEK_SET) != 0) return false;
  uint8_t piece[4096];
  while (count > 0) {
    // Reads in pieces of at most 4096 bytes. For example, 10000 bytes are read as 4096, 4096 and
    // 1808.
    uint64_t n = count < sizeof piece ? count : sizeof piece;
    if (quib_io_read(piece, n, file) != static_cast<int64_t>(n)) return false;
    digest(piece, n, context);
    count -= n;
  }
  return true;
}

}  // namespace

// Digests the ELF header, the program headers, then each section header followed by its bytes.
// File offsets are zeroed in the header copies, so only contents and header fields feed the
// digest. Returns false on a failed read or allocation.
bool elf32_hash_contents(quib* file, elf_digest_fn digest, void* context) {
  elf_file_data* data = elf_data(file);
  uint8_t raw[ELF32_EHDR_SIZE];

  elf_iehdr ehdr = data->ehdr;
  ehdr.e_phoff = 0;
  ehdr.e_shoff = 0;
  elf32_swap_out_ehdr(file, &ehdr, raw);
  digest(raw, ELF32_EHDR_SIZE, context);

  if (data->phdrs)
    for (uint32_t i = 0; i < data->ehdr.e_phnum; i++) {
      elf32_swap_out_phdr(file, &data->phdrs[i], raw);
      digest(raw, ELF32_PHDR_SIZE, context);
    }

  for (uint32_t i = 0; i < data->shdr_count; i++) {
    if (!data->shdrs[i]) continue;
    elf_ishdr hdr = *data->shdrs[i];
    hdr.sh_offset = 0;
    elf32_swap_out_shdr(file, &hdr, raw);
    digest(raw, ELF32_SHDR_SIZE, context);
    // NOBITS sections have no file bytes, so only their header is hashed.
    if (hdr.sh_type == SHT_NOBITS) continue;
    if (hdr.contents) {
      digest(hdr.contents, hdr.sh_size, context);
      continue;
    }
    // A header with no matching input section is hashed from the file at its recorded offset.
    quib_section* section = elf_section_from_index(file, i);
    if (!section) {
      // Tables the writer made itself (.symtab, .strtab, .shstrtab) are in the file only.
      if (!hash_file_bytes(file, data->shdrs[i]->sh_offset, hdr.sh_size, digest, context)) return false;
      continue;
    }
    uint8_t* contents = section->contents;
    uint8_t* heap = nullptr;
    if (!contents) {
      section->flags &= ~QUIB_SEC_IN_MEMORY;  // read afresh from the file
      // A digest that passed over the bytes would not tell outputs apart.
      if (!quib_section_malloc_contents(file, section, &heap)) return false;
      contents = heap;
    }
    // Never past the bytes the section holds.
    uint64_t length = hdr.sh_size < section->size ? hdr.sh_size : section->size;
    if (contents) digest(contents, length, context);
    // heap is null unless contents were allocated above, and free of null does nothing.
    free(heap);
  }
  return true;
}
