// Reading ELF symbols: raw entries of a symbol table with its extended section
// indexes, whole tables as elf_symbol records with their versions, the local
// symbol cache of the ELF linker, dynamic symbols of files without section
// headers (found through DT_HASH or DT_GNU_HASH), symbol names, version
// strings and the symbol printer.
#include <cstdlib>
#include <cstring>

#include "quib/core/byteorder.h"
#include "quib/core/io.h"
#include "quib/core/library.h"
#include "quib/core/messages.h"
#include "quib/core/quib.h"
#include "quib/core/section.h"
#include "quib/core/symbol.h"
#include "quib/core/target.h"
#include "quib/elf/elf-read.h"

namespace {

// True for executables and shared objects, whose symbol values elf32_read_symbols makes relative
// to the symbol's section address.
bool is_shared_or_exec(const quib* file) { return (file->flags & (QUIB_F_EXEC | QUIB_F_DYNAMIC)) != 0; }

// Finds the extended-section-index table whose sh_link names the header at symtab by pointer
// identity. A link at or past shdr_count is skipped rather than indexed.
const elf_shndx_table* extension_table_for(const elf_file_data* d, const elf_ishdr* symtab) {
  for (const elf_shndx_table* t = d->shndx_tables; t; t = t->next)
    if (t->hdr.sh_link < d->shdr_count && d->shdrs[t->hdr.sh_link] == symtab) return t;
  // When no table links to it, the file's main symbol table still takes the head of the list,
  // which is null when the list is empty.
  if (symtab == &d->symtab_hdr) return d->shndx_tables;
  return nullptr;
}

// The count ELF32 symbols at src swapped into out; the index of the first
// whose escaped section index has no extension word, else count.
template <uint64_t (*Get32)(const void*), uint64_t (*Get16)(const void*)>
uint64_t swap_symbols_in32(const uint8_t* src, const uint8_t* ext, uint64_t count, bool sign, elf_isym* out) {
  // Each symbol has one 4-byte extension word, so entry i reads its word at ext + i * 4. A null
  // ext gives every symbol a null word pointer.
  for (uint64_t i = 0; i < count; i++, src += ELF32_SYM_SIZE)
    if (!elf32_symbol_in<Get32, Get16>(src, ext ? ext + i * 4 : nullptr, sign, &out[i])) return i;
  return count;
}

// Returns the file's section of that name, creating it with the given flags only when none exists
// yet. A null result means the creation failed.
quib_section* named_section(quib* file, const char* name, uint32_t flags) {
  quib_section* s = quib_section_by_name(file, name);
  if (!s) s = quib_section_add_with_flags(file, name, flags);
  return s;
}

}  // namespace

// Converts count symbols starting at index first into out and returns out, or null with an error
// set. out, raw and ext are optional caller buffers. When out is null the returned array is heap
// memory that the caller frees. raw and ext are only scratch space for the unconverted entries and
// their extension words. Files whose symbols came from the dynamic segment are answered from
// dt_symbols without any reading.
elf_isym* quib_elf_get_elf_syms(quib* file, const elf_ishdr* symtab, uint64_t count, uint64_t first, elf_isym* out,
                                uint8_t* raw, uint8_t* ext) {
  if (!file->target || file->target->flavour != QUIB_FLAVOUR_ELF || !elf_data(file)) quib_abort(__func__);
  // Nothing is read or allocated for zero symbols; out comes back as given, even when it is null.
  if (count == 0) return out;
  elf_file_data* d = elf_data(file);
  // The cached dynamic symbols can only be handed out as a tail. With dt_symbol_count 10 and first
  // 3, count must be exactly 7, and the result then points into dt_symbols and must not be freed.
  if (d->dt_symbol_count) {
    if (first > d->dt_symbol_count || count != d->dt_symbol_count - first) {
      quib_set_error(QUIB_ERR_INVALID_OPERATION);
      return nullptr;
    }
    return d->dt_symbols + first;
  }
  const elf_class_table* ct = elf_backend_of(file)->class_table;
  const elf_shndx_table* ext_table = extension_table_for(d, symtab);
  uint64_t sym_size = ct->sym_size;
  // Both products below must fit in 64 bits. That also keeps first * sym_size valid in the offset
  // check that follows.
  if (count > UINT64_MAX / sym_size || first > UINT64_MAX / sym_size) {
    quib_set_error(QUIB_ERR_FILE_TOO_BIG);
    return nullptr;
  }
  uint64_t bytes = count * sym_size;
  uint64_t bound = quib_io_size_limit(file);
  // A size limit of zero means the input has no known bound. Otherwise a table larger than the
  // input cannot be present in full.
  if (bound && bytes > bound) {
    quib_set_error(QUIB_ERR_FILE_TRUNCATED);
    return nullptr;
  }
  // Only these buffers belong to this call. fail frees them and leaves caller-supplied raw, ext
  // and out untouched.
  uint8_t* own_raw = nullptr;
  uint8_t* own_ext = nullptr;
  elf_isym* own_out = nullptr;
  auto fail = [&]() -> elf_isym* {
    free(own_raw);
    free(own_ext);
    free(own_out);
    return nullptr;
  };
  // Stops the start offset sh_offset + first * sym_size from wrapping past 64 bits.
  if (symtab->sh_offset > UINT64_MAX - first * sym_size) {
    quib_set_error(QUIB_ERR_FILE_TRUNCATED);
    return nullptr;
  }
  // Swapped straight from the input's mapping where there is one, else read
  // into raw (and ext) first.
  const uint8_t* src = quib_io_view(file, symtab->sh_offset + first * sym_size, bytes);
  if (!src) {
    if (!raw) {
      raw = own_raw = static_cast<uint8_t*>(quib_heap_alloc(bytes));
      if (!raw) return nullptr;
    }
    if (!elf_read_at(file, symtab->sh_offset + first * sym_size, raw, bytes)) return fail();
    src = raw;
  }
  // An extension table with a size of zero counts as absent, so every symbol then gets a null
  // extension word.
  bool have_ext = ext_table && ext_table->hdr.sh_size != 0;
  const uint8_t* ext_src = nullptr;
  if (have_ext) {
    // Below 2^62, count * 4 cannot wrap. The extension words start 4 * first bytes into their
    // table, in step with the symbols.
    if (count >= (uint64_t{1} << 62)) {
      quib_set_error(QUIB_ERR_FILE_TOO_BIG);
      return fail();
    }
    if (bound && count * 4 > bound) {
      quib_set_error(QUIB_ERR_FILE_TRUNCATED);
      return fail();
    }
    uint64_t ext_offset = ext_table->hdr.sh_offset + first * 4;
    ext_src = quib_io_view(file, ext_offset, count * 4);
    if (!ext_src) {
      if (!ext) {
        ext = own_ext = static_cast<uint8_t*>(quib_heap_alloc(count * 4));
        if (!ext) return fail();
      }
      if (!elf_read_at(file, ext_offset, ext, count * 4)) return fail();
      ext_src = ext;
    }
  }
  if (!out) {
    // Caps count before it is multiplied by the record size for the heap allocation.
    if (count >= (uint64_t{1} << 59)) {
      quib_set_error(QUIB_ERR_FILE_TOO_BIG);
      return fail();
    }
    out = own_out = static_cast<elf_isym*>(quib_heap_alloc(count * sizeof(elf_isym)));
    if (!out) return fail();
  }
  uint64_t bad = count;
  // The common 32-bit reader is bypassed by a loop instantiated for the target's byte order, so no
  // per-symbol indirect call is needed.
  if (ct->symbol_in == elf32_swap_in_symbol) {
    bool sign = elf_backend_of(file)->flags.sign_extended_addresses;
    // The accessors the target's header order gives (an unknown order reads as big-endian).
    bad = file->target->header_order == QUIB_ENDIAN_LITTLE
              ? swap_symbols_in32<quib_get_le32, quib_get_le16>(src, ext_src, count, sign, out)
              : swap_symbols_in32<quib_get_be32, quib_get_be16>(src, ext_src, count, sign, out);
  } else {
    // Stops at the first entry the class reader rejects, and bad keeps that entry's index.
    for (uint64_t i = 0; i < count && bad == count; i++)
      if (!ct->symbol_in(file, src + i * sym_size, ext_src ? ext_src + i * 4 : nullptr, &out[i])) bad = i;
  }
  // The comma operator reports the error and then yields fail(), which returns null. The number
  // printed is the absolute symbol index, first + bad.
  if (bad != count)
    return _quib_fail(QUIB_ERR_BAD_VALUE, "%pB symbol number %lu references nonexistent SHT_SYMTAB_SHNDX section", file,
                      static_cast<unsigned long>(first + bad)),
           fail();
  // The scratch buffers go, but an own_out allocation is returned and so becomes the caller's.
  free(own_raw);
  free(own_ext);
  return out;
}

// A nonzero st_name is looked up in the string table named by the symtab's sh_link. An unnamed
// section symbol whose index is in range takes its section header's name from the e_shstrndx
// table. Anything else uses the given section's name, or "" without a section.
const char* elf_name_of_symbol(quib* file, const elf_ishdr* symtab, const elf_isym* sym, quib_section* section) {
  elf_file_data* d = elf_data(file);
  const char* name;
  if (sym->st_name != 0) {
    name = elf_string_from_section(file, symtab->sh_link, sym->st_name);
  } else if (elf_st_type(sym->st_info) == STT_SECTION && sym->st_shndx < d->shdr_count &&
             d->shdrs[sym->st_shndx]->sh_name != 0) {
    name = elf_string_from_section(file, d->ehdr.e_shstrndx, d->shdrs[sym->st_shndx]->sh_name);
  } else {
    name = section ? section->name : "";
  }
  // A failed lookup yields the literal "(null)" rather than a null pointer. An empty name falls
  // back to the section's name when a section was given.
  if (!name) return "(null)";
  if (!*name && section) return section->name;
  return name;
}

// A direct-mapped cache of 32 local symbols of one file. The slot is index % 32, so for example
// indexes 6 and 70 both use slot 6 and evict each other.
const elf_isym* elf_cached_local_symbol(elf_local_symbol_cache* cache, quib* file, uint32_t index) {
  uint32_t slot = index % 32;
  if (cache->file == file && cache->indexes[slot] == index) return &cache->symbols[slot];
  uint8_t raw[ELF32_SYM_SIZE];
  uint8_t ext[4];
  elf_isym sym;
  // Reads exactly one symbol through the file's main symbol table, using stack scratch. Failure
  // returns null and leaves the cache as it was.
  if (!quib_elf_get_elf_syms(file, &elf_data(file)->symtab_hdr, 1, index, &sym, raw, ext)) return nullptr;
  // The cache is rebound to a new file only after a successful read. All stored indexes are then
  // overwritten with 0xff bytes, so slots filled for the previous file no longer match.
  if (cache->file != file) {
    cache->file = file;
    memset(cache->indexes, 0xff, sizeof cache->indexes);
  }
  cache->symbols[slot] = sym;
  cache->indexes[slot] = index;
  return &cache->symbols[slot];
}

// Reads count 32-bit words from the current file position and widens each to 64 bits in the
// target's data byte order. The caller must seek first and frees the returned array.
uint64_t* elf_read_hash_words(quib* file, uint64_t count, uint64_t file_size) {
  // count must stay below 2^61 - 1 and its count * 4 bytes must fit within file_size. That checks
  // sizes read from hash headers before anything is allocated.
  if (count >= (uint64_t{1} << 61) - 1 || count * 4 > file_size) {
    quib_set_error(QUIB_ERR_FILE_TOO_BIG);
    return nullptr;
  }
  uint64_t bound = quib_io_size_limit(file);
  if (bound && bound < count * 4) {
    quib_set_error(QUIB_ERR_FILE_TRUNCATED);
    return nullptr;
  }
  // The extra byte here, and the minimum of one word below, keep both allocations nonzero when
  // count is 0.
  uint8_t* raw = static_cast<uint8_t*>(quib_heap_alloc(count * 4 + 1));
  if (!raw) return nullptr;
  int64_t got = count ? quib_io_read(raw, count * 4, file) : 0;
  if (got < 0 || static_cast<uint64_t>(got) != count * 4) {
    // A failed system call keeps its own error code. A short read is reported as truncation.
    if (quib_error_code() != QUIB_ERR_SYSTEM_CALL) quib_set_error(QUIB_ERR_FILE_TRUNCATED);
    free(raw);
    return nullptr;
  }
  uint64_t* words = static_cast<uint64_t*>(quib_heap_alloc((count ? count : 1) * sizeof(uint64_t)));
  if (!words) {
    free(raw);
    return nullptr;
  }
  for (uint64_t i = 0; i < count; i++) words[i] = file->target->data_get_u32(raw + i * 4);
  free(raw);
  return words;
}

// Files with section headers get null here. Dynamic-only files have no real sections, so each
// symbol type is mapped to a synthetic section created on first use. Types not listed go to the
// absolute section.
quib_section* elf_pick_dynsym_section(quib* file, const elf_isym* sym) {
  if (!elf_data(file)->dt_symbol_count) return nullptr;
  switch (elf_st_type(sym->st_info)) {
    case STT_OBJECT:
      return named_section(file, ".data", QUIB_SEC_ALLOC | QUIB_SEC_LOAD | QUIB_SEC_DATA);
    case STT_FUNC:
    case STT_GNU_IFUNC:
      return named_section(file, ".text", QUIB_SEC_ALLOC | QUIB_SEC_LOAD | QUIB_SEC_CODE);
    case STT_COMMON:
      return quib_com_section;
    case STT_TLS:
      return named_section(file, ".tdata", QUIB_SEC_ALLOC | QUIB_SEC_LOAD | QUIB_SEC_DATA | QUIB_SEC_THREAD_LOCAL);
    default:
      return quib_abs_section;
  }
}

namespace {

// The file offset of an address inside a PT_LOAD segment's file image, and the
// bytes of that image from there on.
bool offset_of_address(const elf_iphdr* phdrs, uint32_t phnum, uint64_t address, uint64_t* offset, uint64_t* left) {
  // Only PT_LOAD segments are searched, and only their file-backed part. For p_vaddr 0x1000,
  // p_offset 0x200 and p_filesz 0x300, address 0x1100 gives offset 0x300 with 0x200 bytes left,
  // while 0x1300 and beyond match nothing.
  for (uint32_t i = 0; i < phnum; i++) {
    const elf_iphdr& p = phdrs[i];
    if (p.p_type != PT_LOAD || address < p.p_vaddr || address - p.p_vaddr >= p.p_filesz) continue;
    *offset = p.p_offset + (address - p.p_vaddr);
    *left = p.p_filesz - (address - p.p_vaddr);
    return true;
  }
  return false;
}

// The number of dynamic symbols a GNU hash table covers.
bool gnu_hash_symbol_count(quib* file, uint64_t offset, uint64_t file_size, uint64_t* count) {
  // The header words read here are the bucket count, the index of the first hashed symbol and the
  // number of bloom words. The buckets follow the bloom words, each taken as 4 bytes.
  uint8_t header[16];
  if (!elf_read_at(file, offset, header, 16)) return false;
  const quib_target* t = file->target;
  uint64_t nbuckets = t->data_get_u32(header);
  uint64_t symoffset = t->data_get_u32(header + 4);
  uint64_t bloom = t->data_get_u32(header + 8);
  uint64_t buckets_at = offset + 16 + bloom * 4;
  // elf_read_hash_words reads at the current position, so the seek must come first.
  if (quib_io_seek(file, static_cast<int64_t>(buckets_at), SEEK_SET) != 0) return false;
  uint64_t* buckets = elf_read_hash_words(file, nbuckets, file_size);
  if (!buckets) return false;
  uint64_t highest = 0;
  bool any = false;
  // Each nonzero bucket holds the lowest symbol index of its chain. A nonzero value below
  // symoffset has no chain entry, so it is rejected.
  for (uint64_t i = 0; i < nbuckets; i++) {
    if (buckets[i] == 0) continue;
    if (buckets[i] < symoffset) {
      free(buckets);
      quib_set_error(QUIB_ERR_BAD_VALUE);
      return false;
    }
    any = true;
    if (buckets[i] > highest) highest = buckets[i];
  }
  free(buckets);
  if (!any) {
    *count = 0;
    return true;
  }
  // Follow the last chain to its end word.
  uint64_t chains_at = buckets_at + nbuckets * 4;
  // Starting from the highest chain start, the walk runs until a chain word has its low bit set,
  // which ends the chain. With symoffset 1 and highest 5, chain words are read for indexes 5, 6
  // and so on. If index 6 ends the chain, the count is 7.
  uint64_t index = highest;
  uint64_t limit = file_size / 4;
  for (;;) {
    // Bounds the walk to file_size / 4 words, so a chain with no end word fails rather than
    // reading on.
    if (index - symoffset > limit) {
      quib_set_error(QUIB_ERR_FILE_TOO_BIG);
      return false;
    }
    uint8_t word[4];
    if (!elf_read_at(file, chains_at + (index - symoffset) * 4, word, 4)) return false;
    if (t->data_get_u32(word) & 1) break;
    index++;
  }
  *count = index + 1;
  return true;
}

}  // namespace

// Builds the dynamic symbol table of a file without section headers from its dynamic segment and
// loadable segments. On success it fills dt_strtab, dt_strsz, dt_symbols and dt_symbol_count, plus
// the version data when present. All of these live in the file's pool. Failure sets none of these
// and returns false.
bool elf_read_dynamic_without_sections(quib* file, const elf_iphdr* dynamic, const elf_iphdr* phdrs, uint32_t phnum,
                                       uint64_t size_bound) {
  elf_file_data* d = elf_data(file);
  // A string table already loaded means this ran before. Because dt_strtab is set only on success,
  // the call is idempotent.
  if (d->dt_strtab) return true;
  // The reads move the file position, so it is saved here and restored after the lambda whatever
  // the outcome.
  uint64_t saved = quib_io_tell(file);
  const elf_class_table* ct = elf_backend_of(file)->class_table;
  uint8_t* dyn = nullptr;
  char* strtab = nullptr;
  uint8_t* symbytes = nullptr;
  bool ok = false;
  // Each early return in the lambda leaves ok false. The heap buffers are freed after it in all
  // cases.
  [&] {
    if (size_bound && dynamic->p_filesz > size_bound) {
      quib_set_error(QUIB_ERR_FILE_TRUNCATED);
      return;
    }
    dyn = elf_read_heap(file, dynamic->p_offset, dynamic->p_filesz);
    if (!dyn) return;
    uint64_t hash = 0, gnu_hash = 0, strtab_at = 0, symtab_at = 0, strsz = 0, versym = 0, verdef = 0, verneed = 0;
    bool have_hash = false, have_gnu_hash = false, have_strtab = false, have_symtab = false, have_versym = false,
         have_verdef = false, have_verneed = false;
    // Scans whole entries only, and a tag of zero ends the list early. When a tag repeats, its
    // last entry wins.
    for (uint64_t at = 0; at + ct->dyn_size <= dynamic->p_filesz; at += ct->dyn_size) {
      elf_idyn entry;
      ct->dyn_in(file, dyn + at, &entry);
      if (entry.d_tag == 0) break;
      switch (entry.d_tag) {
        case 4:
          hash = entry.d_val;
          have_hash = true;
          break;
        case 5:
          strtab_at = entry.d_val;
          have_strtab = true;
          break;
        case 6:
          symtab_at = entry.d_val;
          have_symtab = true;
          break;
        case 10:
          strsz = entry.d_val;
          break;
        case 11:
          // An entry size that differs from the class's symbol size abandons the table without
          // setting an error.
          if (entry.d_val != ct->sym_size) return;
          break;
        case 0x6ffffef5:
          gnu_hash = entry.d_val;
          have_gnu_hash = true;
          break;
        case 0x6ffffff0:
          versym = entry.d_val;
          have_versym = true;
          break;
        case 0x6ffffffc:
          verdef = entry.d_val;
          have_verdef = true;
          break;
        case 0x6ffffffe:
          verneed = entry.d_val;
          have_verneed = true;
          break;
        default:
          break;
      }
    }
    // A hash table of either kind is needed to learn the symbol count, and a string table and
    // symbol table with nonzero string size are needed too. Without them the file simply gets no
    // dynamic symbols.
    if (!(have_hash || have_gnu_hash) || !have_strtab || !have_symtab || strsz == 0) return;
    uint64_t offset, left;
    if (!offset_of_address(phdrs, phnum, strtab_at, &offset, &left) || strsz > left) return;
    if (size_bound && strsz > size_bound) {
      quib_set_error(QUIB_ERR_FILE_TRUNCATED);
      return;
    }
    // One extra byte holds a terminator, so the last name is always terminated even if the table's
    // own data is not.
    strtab = static_cast<char*>(quib_pool_alloc(file, strsz + 1));
    if (!strtab || !elf_read_at(file, offset, strtab, strsz)) return;
    strtab[strsz] = 0;

    // Without a known input size, the bound passed to the hash readers is chosen so that word
    // counts times 4 or 8 cannot wrap.
    uint64_t file_size = size_bound ? size_bound : UINT64_MAX / 8;
    uint64_t count = 0;
    if (have_hash) {
      uint64_t hash_at, hash_left;
      uint8_t header[8];
      if (!offset_of_address(phdrs, phnum, hash, &hash_at, &hash_left) || hash_left < 8 ||
          !elf_read_at(file, hash_at, header, 8))
        return;
      // A classic hash table stores its symbol count as the second 32-bit word of its header.
      count = file->target->data_get_u32(header + 4);
    } else {
      uint64_t hash_at, hash_left;
      if (!offset_of_address(phdrs, phnum, gnu_hash, &hash_at, &hash_left) ||
          !gnu_hash_symbol_count(file, hash_at, file_size, &count))
        return;
    }
    uint64_t sym_at, sym_left;
    if (!offset_of_address(phdrs, phnum, symtab_at, &sym_at, &sym_left)) return;
    if (count > UINT64_MAX / ct->sym_size) {
      quib_set_error(QUIB_ERR_FILE_TOO_BIG);
      return;
    }
    uint64_t sym_bytes = count * ct->sym_size;
    // The symbols must fit both in the input and in the file-backed rest of their segment.
    if ((size_bound && sym_bytes > size_bound) || sym_bytes > sym_left) {
      quib_set_error(QUIB_ERR_FILE_TRUNCATED);
      return;
    }
    elf_isym* symbols = nullptr;
    if (count) {
      symbytes = elf_read_heap(file, sym_at, sym_bytes);
      if (!symbytes) return;
      symbols = static_cast<elf_isym*>(quib_pool_alloc(file, count * sizeof(elf_isym)));
      if (!symbols) return;
      for (uint64_t i = 0; i < count; i++) {
        // Each st_name is checked to be below strsz, so later dt_strtab + st_name pointers stay
        // inside the table.
        if (!ct->symbol_in(file, symbytes + i * ct->sym_size, nullptr, &symbols[i]) || symbols[i].st_name >= strsz) {
          quib_set_error(QUIB_ERR_INVALID_OPERATION);
          return;
        }
      }
    }
    // Version indexes are 2 bytes per symbol. Definition and need records are read from their
    // address to the end of the segment's file image, and their counts are that room divided by
    // the record size.
    if (have_versym && count) {
      uint64_t at, room;
      if (!offset_of_address(phdrs, phnum, versym, &at, &room) || room < count * 2) return;
      d->dt_versym = static_cast<uint8_t*>(quib_pool_alloc(file, count * 2));
      if (!d->dt_versym || !elf_read_at(file, at, d->dt_versym, count * 2)) return;
      if (have_verdef && offset_of_address(phdrs, phnum, verdef, &at, &room)) {
        d->dt_verdef = static_cast<uint8_t*>(quib_pool_alloc(file, room ? room : 1));
        if (!d->dt_verdef || !elf_read_at(file, at, d->dt_verdef, room)) return;
        d->dt_verdef_count = room / ELF_VERDEF_SIZE;
      }
      if (have_verneed && offset_of_address(phdrs, phnum, verneed, &at, &room)) {
        d->dt_verneed = static_cast<uint8_t*>(quib_pool_alloc(file, room ? room : 1));
        if (!d->dt_verneed || !elf_read_at(file, at, d->dt_verneed, room)) return;
        d->dt_verneed_count = room / ELF_VERNEED_SIZE;
      }
    }
    d->dt_strtab = strtab;
    d->dt_strsz = strsz;
    d->dt_symbols = symbols;
    d->dt_symbol_count = count;
    ok = true;
  }();
  free(dyn);
  free(symbytes);
  // Version pointers set before a later failure would otherwise outlive the call, so they are
  // cleared.
  if (!ok) {
    d->dt_versym = d->dt_verdef = d->dt_verneed = nullptr;
    d->dt_verdef_count = d->dt_verneed_count = 0;
  }
  // A failed restore of the position makes the call fail even after a successful read.
  if (quib_io_seek(file, static_cast<int64_t>(saved), SEEK_SET) != 0) return false;
  return ok;
}

// Converts the static or dynamic symbol table into pool-allocated elf_symbol records, skipping the
// null entry 0. It returns the number of records, or -1. When pointers is given it must hold count
// slots, because the records are followed by a null terminator.
int64_t elf32_read_symbols(quib* file, quib_symbol** pointers, bool dynamic) {
  elf_file_data* d = elf_data(file);
  const elf_backend_hooks* bed = elf_backend_of(file);
  const elf_class_table* ct = bed->class_table;
  const elf_ishdr* hdr;
  const elf_ishdr* versym = nullptr;
  uint64_t count;
  if (!dynamic) {
    hdr = &d->symtab_hdr;
    count = hdr->sh_size / ct->sym_size;
  } else {
    hdr = &d->dynsym_hdr;
    if (d->versym_index) versym = &d->versym_hdr;
    // Version definitions and needs are loaded before conversion whenever their sections or
    // dynamic data exist but none are loaded yet.
    if (((d->verdef_index && !d->verdefs) || (d->verneed_index && !d->verrefs) || d->dt_verdef || d->dt_verneed) &&
        !(d->verdefs || d->verrefs) && !elf_load_version_info(file, false))
      return -1;
    // For dynamic-only files the count comes from the hash table read earlier, not from a section
    // size.
    count = d->dt_symbol_count;
  }
  if (static_cast<uint32_t>(count) == 0) count = hdr->sh_size / ct->sym_size;
  if (count == 0) {
    if (bed->symtab_read) bed->symtab_read(file, nullptr, 0);
    if (pointers) pointers[0] = nullptr;
    return 0;
  }
  // With dynamic symbols loaded, this returns dt_symbols itself, because count equals
  // dt_symbol_count and first is 0.
  elf_isym* raw = quib_elf_get_elf_syms(file, hdr, count, 0, nullptr, nullptr, nullptr);
  if (!raw) return -1;
  bool raw_owned = !d->dt_symbol_count;  // else it lies inside dt_symbols
  uint8_t* versions = nullptr;
  auto fail = [&]() -> int64_t {
    free(versions);
    if (raw_owned) free(raw);
    return -1;
  };
  // count is at least 1 here, so count - 1 cannot wrap.
  if (count - 1 > UINT64_MAX / sizeof(elf_symbol)) {
    quib_set_error(QUIB_ERR_FILE_TOO_BIG);
    return fail();
  }
  // A table holding only the null entry asks for zero bytes. A null result is then accepted,
  // because no record is written.
  elf_symbol* records = static_cast<elf_symbol*>(quib_pool_zalloc(file, (count - 1) * sizeof(elf_symbol)));
  if (!records && count > 1) return fail();
  // Section-based version indexes are used only when there is one index per symbol. A mismatch is
  // reported and versions are dropped rather than failing the read.
  if (versym && !d->dt_symbol_count) {
    if (count != versym->sh_size / 2) {
      _quib_report("%pB: version count (%lld) does not match symbol count (%ld)", file,
                   static_cast<long long>(versym->sh_size / 2), static_cast<long>(count));
      versym = nullptr;
    } else if (versym->sh_size != 0) {
      versions = elf_read_heap(file, versym->sh_offset, versym->sh_size);
      if (!versions) return fail();
    }
  }
  for (uint64_t i = 1; i < count; i++) {
    elf_symbol* sym = &records[i - 1];
    const elf_isym& isym = raw[i];
    sym->internal = isym;
    sym->owner = file;
    sym->value = isym.st_value;
    // Names of dynamic-only symbols point straight into dt_strtab. That is safe because st_name
    // was checked against dt_strsz when the table was built.
    if (d->dt_symbol_count)
      sym->name = d->dt_strtab + isym.st_name;
    else
      sym->name = elf_name_of_symbol(file, hdr, &isym, nullptr);
    if (isym.st_shndx == SHN_UNDEF) {
      sym->section = quib_und_section;
    } else if (isym.st_shndx == SHN_ABS) {
      sym->section = quib_abs_section;
    } else if (isym.st_shndx == SHN_COMMON) {
      sym->section = quib_com_section;
      // A common symbol of a plugin dummy file goes into a real COMMON section of its own instead
      // of the shared common section.
      if (file->flags & QUIB_F_PLUGIN_DUMMY) {
        quib_section* common =
            named_section(file, "COMMON", QUIB_SEC_ALLOC | QUIB_SEC_COMMON | QUIB_SEC_KEEP | QUIB_SEC_EXCLUDE);
        if (!common) return fail();
        sym->section = common;
      }
      // The value of a common symbol becomes its size.
      sym->value = isym.st_size;
    } else if (d->dt_symbol_count) {
      sym->section = elf_pick_dynsym_section(file, &isym);
      if (!sym->section) return fail();
    } else {
      sym->section = elf_section_from_index(file, isym.st_shndx);
      if (!sym->section) sym->section = quib_abs_section;
    }
    // Standard sections have no address to subtract, so their values stay as read.
    if (is_shared_or_exec(file) && !quib_is_std_section(sym->section)) sym->value -= sym->section->vma;
    uint32_t flags = 0;
    uint8_t bind = elf_st_bind(isym.st_info);
    // A reserved binding counts as the ELF link takes it, by its place in the
    // table: local before the first global, global from there on.
    if (bind > STB_WEAK && bind != STB_GNU_UNIQUE) bind = i < hdr->sh_info ? STB_LOCAL : STB_GLOBAL;
    switch (bind) {
      case STB_LOCAL:
        flags |= QUIB_SYM_LOCAL;
        break;
      case STB_GLOBAL:
        // An undefined or common global symbol gets no binding flag here.
        if (isym.st_shndx != SHN_UNDEF && isym.st_shndx != SHN_COMMON) flags |= QUIB_SYM_GLOBAL;
        break;
      case STB_WEAK:
        flags |= QUIB_SYM_WEAK;
        break;
      case STB_GNU_UNIQUE:
        flags |= QUIB_SYM_UNIQUE;
        break;
    }
    switch (elf_st_type(isym.st_info)) {
      case STT_OBJECT:
        flags |= QUIB_SYM_OBJECT;
        break;
      case STT_FUNC:
        flags |= QUIB_SYM_FUNCTION;
        break;
      case STT_SECTION:
        flags |= QUIB_SYM_SECTION_SYM | QUIB_SYM_DEBUGGING | QUIB_SYM_SECTION_SYM_USED;
        break;
      case STT_FILE:
        flags |= QUIB_SYM_FILE | QUIB_SYM_DEBUGGING;
        break;
      case STT_COMMON:
        flags |= QUIB_SYM_OBJECT | QUIB_SYM_ELF_COMMON;
        break;
      case STT_TLS:
        flags |= QUIB_SYM_THREAD_LOCAL;
        break;
      case STT_RELC:
        flags |= QUIB_SYM_RELC;
        break;
      case STT_SRELC:
        flags |= QUIB_SYM_SRELC;
        break;
      case STT_GNU_IFUNC:
        flags |= QUIB_SYM_IFUNC;
        break;
      default:
        break;
    }
    if (dynamic) flags |= QUIB_SYM_DYNAMIC;
    sym->flags = flags;
    // Dynamic-only files read their version index directly from dt_versym. Section-based files
    // decode it from the versions buffer. Otherwise version is left as zero from the zeroed pool.
    if (d->dt_symbol_count && d->dt_versym)
      sym->version = static_cast<uint16_t>(file->target->data_get_u16(d->dt_versym + i * 2));
    else if (versions)
      elf_swap_in_versym(file, versions + i * 2, &sym->version);
    // The backend sees each record as it is completed, and then sees the whole array once at the
    // end.
    if (bed->symbol_read) bed->symbol_read(file, sym);
  }
  if (bed->symtab_read) bed->symtab_read(file, records, count);
  if (pointers) {
    for (uint64_t i = 1; i < count; i++) pointers[i - 1] = &records[i - 1];
    pointers[count - 1] = nullptr;
  }
  free(versions);
  if (raw_owned) free(raw);
  // The count excludes the skipped null entry, matching the number of pointers written before the
  // terminator.
  return static_cast<int64_t>(count - 1);
}

// Returns the version name of a symbol, "" for no name, or null when the file has no version
// information or it cannot be loaded. hidden reports the hidden bit, and is also set for any
// version found among the needs.
const char* elf_version_string_of_symbol(quib* file, quib_symbol* symbol, bool base_only, bool* hidden) {
  elf_file_data* d = elf_data(file);
  bool sections = d->versym_index && (d->verdef_index || d->verneed_index);
  if (!sections && (!d->dt_versym || !(d->dt_verdef || d->dt_verneed))) return nullptr;
  if (!d->verdefs && !d->verrefs && !elf_load_version_info(file, false)) return nullptr;
  elf_symbol* sym = static_cast<elf_symbol*>(symbol);
  *hidden = (sym->version & ELF_VERSYM_HIDDEN) != 0;
  // Index 0 carries no version and yields "". Index 1 is the first definition. Indexes up to
  // verdef_count select definitions, and higher ones are searched among needed versions.
  uint32_t index = sym->version & ELF_VERSYM_VERSION;
  if (index == 0) return "";
  // A non-base definition whose name equals the symbol's own name prints as "". A base definition
  // or a null name is returned unchanged.
  auto definition_name = [&](const elf_iverdef* def) -> const char* {
    const char* name = def->node_name;
    if (!name || (def->vd_flags & VER_FLG_BASE)) return name;
    return strcmp(name, symbol->name) == 0 ? "" : name;
  };
  if (index == 1) {
    // Without definitions, or with a base first definition, index 1 is shown as "Base" only when
    // base_only is set.
    if (!d->verdefs || d->verdef_count == 0 || d->verdefs[0].vd_flags == VER_FLG_BASE) return base_only ? "Base" : "";
    return definition_name(&d->verdefs[0]);
  }
  if (index > d->verdef_count) {
    const char* found = nullptr;
    // Every need entry is scanned and the last match wins. With verdef_count 2, index 3 is looked
    // up here, and "<corrupt>" results when no need carries that number.
    for (uint32_t i = 0; i < d->verref_count; i++)
      for (const elf_ivernaux* a = d->verrefs[i].aux; a; a = a->next)
        if (a->vna_other == index) {
          *hidden = true;
          found = a->name;
        }
    return found ? found : "<corrupt>";
  }
  return definition_name(&d->verdefs[index - 1]);
}

// Prints a symbol in one of three forms chosen by how. Unknown modes print nothing.
void elf_print_symbol_info(quib* file, FILE* stream, quib_symbol* symbol, int how) {
  elf_symbol* sym = static_cast<elf_symbol*>(symbol);
  switch (how) {
    case QUIB_PRINT_SYMBOL_NAME:
      fprintf(stream, "%s", symbol->name);
      break;
    case QUIB_PRINT_SYMBOL_MORE:
      fprintf(stream, "elf ");
      quib_print_vma(file, stream, symbol->value);
      fprintf(stream, " %x", symbol->flags);
      break;
    case QUIB_PRINT_SYMBOL_ALL: {
      const elf_backend_hooks* bed = elf_backend_of(file);
      // A backend hook may print the name part itself and return the name. Otherwise the generic
      // value and flags are printed and the symbol's own name is used.
      const char* name = bed->print_symbol_name ? bed->print_symbol_name(file, stream, symbol) : nullptr;
      if (!name) {
        name = symbol->name;
        quib_symbol_print_value_flags(file, stream, symbol);
      }
      fprintf(stream, " %s\t", symbol->section ? symbol->section->name : "(*none*)");
      bool common = symbol->section && (symbol->section->flags & QUIB_SEC_COMMON);
      // Common symbols print st_value, and all others print st_size.
      quib_print_vma(file, stream, common ? sym->internal.st_value : sym->internal.st_size);
      bool hidden = false;
      const char* version = elf_version_string_of_symbol(file, symbol, true, &hidden);
      if (version) {
        if (hidden)
          fprintf(stream, " %-10s", (std::string("(") + version + ")").c_str());
        else
          fprintf(stream, "  %-11s", version);
      }
      // Only exact visibility values get a word. Any other st_other byte, including extra bits, is
      // printed in hex.
      uint8_t other = sym->internal.st_other;
      switch (other) {
        case 0:
          break;
        case STV_INTERNAL:
          fprintf(stream, " .internal");
          break;
        case STV_HIDDEN:
          fprintf(stream, " .hidden");
          break;
        case STV_PROTECTED:
          fprintf(stream, " .protected");
          break;
        default:
          fprintf(stream, " 0x%02x", other);
          break;
      }
      fprintf(stream, " %s", name);
      break;
    }
    default:
      break;
  }
}

// ---------------------------------------------------------------- raw tables

namespace {

// The raw entries in place, when reading them through the library could not
// fail: no table of extended section indexes is involved, and no entry asks
// for one (the library reports such an entry).
const uint8_t* raw_symbols_in_place(quib* file, const elf_file_data* elf, const elf_ishdr* symhdr, uint64_t bytes,
                                    uint64_t entry_size) {
  // Dynamic-only files and files with extended index tables always go through the library instead.
  if (elf->dt_symbol_count || elf->shndx_tables) return nullptr;
  const uint8_t* raw = quib_io_view(file, symhdr->sh_offset, bytes);
  if (!raw) return nullptr;
  // The section index field of an entry starts at byte 6 of a 24-byte entry and at byte 14 of a
  // 16-byte one.
  size_t shndx_at = entry_size == 24 ? 6 : 14;
  for (uint64_t at = shndx_at; at < bytes; at += entry_size)
    if (raw[at] == 0xff && raw[at + 1] == 0xff) return nullptr;  // SHN_XINDEX in either byte order
  return raw;
}

}  // namespace

// Exposes the raw symbol entries and their string table without conversion. It returns true with
// found unset when there is no table to give, and true with found set on success. On error it
// returns false with a message in failure and out cleared. The caller frees out->owned.
bool quib_raw_symbol_table(quib* file, bool dynamic, quib_raw_symbols* out, const char** failure) {
  *out = {};
  // Non-ELF files and files without ELF data have no table and are not an error.
  if (!file->target || file->target->flavour != QUIB_FLAVOUR_ELF) return true;
  elf_file_data* elf = elf_data(file);
  if (!elf) return true;
  const elf_ishdr* symhdr = dynamic ? &elf->dynsym_hdr : &elf->symtab_hdr;
  // The raw entries are read at the class's size, which the table must have.
  uint64_t class_size = elf->ehdr.e_ident[4] == 2 ? 24 : 16;
  if (!symhdr->sh_size || symhdr->sh_entsize != class_size) return true;
  uint64_t count = symhdr->sh_size / class_size;
  uint64_t bytes = count * class_size;
  // Frees only the buffer this call allocated, since entries may point into the input's mapping.
  auto fail = [&](const char* what) {
    free(out->owned);
    *out = {};
    *failure = what;
    return false;
  };
  // A table larger than the file cannot be read: no buffer for it.
  uint64_t bound = quib_io_size_limit(file);
  if (bound && bytes > bound) {
    quib_set_error(QUIB_ERR_FILE_TRUNCATED);
    return fail("cannot read symbol table");
  }
  out->entries = raw_symbols_in_place(file, elf, symhdr, bytes, class_size);
  if (!out->entries) {
    // calloc is used rather than the library heap, so the caller releases the buffer with free.
    // The owned buffer is passed as the read buffer for the entries.
    out->owned = static_cast<uint8_t*>(calloc(1, bytes ? bytes : 1));
    if (!out->owned) {
      quib_set_error(QUIB_ERR_NO_MEMORY);
      return fail("cannot malloc symbol table");
    }
    elf_isym* syms = quib_elf_get_elf_syms(file, symhdr, count, 0, nullptr, out->owned, nullptr);
    if (!syms) return fail("cannot read symbol table");
    // The raw entries are what the caller reads; the converted ones go.
    if (!elf->dt_symbol_count) free(syms);
    out->entries = out->owned;
  }
  // Strings are attached only when section headers exist and the link is in range. Otherwise
  // strings stays null while the entries are still returned.
  if (elf->shdrs && symhdr->sh_link < elf->shdr_count) {
    elf_ishdr* strhdr = elf->shdrs[symhdr->sh_link];
    // Uses string contents already cached in the header, and loads the section only when there are
    // none.
    const uint8_t* text = strhdr->contents ? strhdr->contents : elf_load_string_section(file, symhdr->sh_link);
    if (!text) return fail("cannot read string table");
    out->strings = text;
    out->strings_size = strhdr->sh_size;
  }
  out->found = true;
  out->size = bytes;
  out->entry_size = class_size;
  return true;
}
