// Section compression with zlib: recognising the ELF compression header and
// the legacy "ZLIB" header, marking input sections for decompression and
// inflating them when their whole contents are asked for, and compressing
// sections (for reading and for output).  zstd sections are recognised and
// refused: the library is built with zlib only.
#include "quib/elf/elf-compress.h"

#include <zlib.h>

#include <strings.h>
#include <cstdlib>
#include <cstring>

#include "quib/core/quib.h"
#include "quib/core/section.h"
#include "quib/elf/elf.h"
#include "support/chars.h"

namespace {

// "zlib" and "zlib-gabi" both map to QUIB_CMP_ZLIB. Lookup by type returns the first match, so
// QUIB_CMP_ZLIB gives back "zlib".
struct compress_name {
  const char* name;
  uint32_t type;
};
constexpr compress_name compress_names[] = {
    {"none", QUIB_CMP_NONE},      {"zlib", QUIB_CMP_ZLIB}, {"zlib-gnu", QUIB_CMP_ZLIB_ZDEBUG},
    {"zlib-gabi", QUIB_CMP_ZLIB}, {"zstd", QUIB_CMP_ZSTD},
};

// The legacy header is the four bytes "ZLIB" followed by the uncompressed size as a big-endian
// 64-bit number: 4 + 8 = 12 bytes.
constexpr uint32_t legacy_header_size = 12;

bool is_elf(const quib* file) { return file->target && file->target->flavour == QUIB_FLAVOUR_ELF && elf_data(file); }

// Reads SHF_COMPRESSED from the section's own ELF header. It is false for non-ELF files and for
// sections without ELF section data.
bool carries_compressed_flag(const quib* file, const quib_section* section) {
  const elf_section_info* info = elf_section_data(section);
  return is_elf(file) && info && (info->own_hdr.sh_flags & SHF_COMPRESSED);
}

// Gives floor(log2(align)): 0 and 1 give 0, 8 gives 3. Callers reject values that are not powers
// of two before calling.
uint32_t align_power_of(uint64_t align) {
  uint32_t power = 0;
  while (align > 1) {
    align >>= 1;
    power++;
  }
  return power;
}

// Always big-endian whatever the target's byte order, as the legacy header needs.
uint64_t get_be64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; i++) v = v << 8 | p[i];
  return v;
}

void put_be64(uint64_t v, uint8_t* p) {
  for (int i = 7; i >= 0; i--) {
    p[i] = static_cast<uint8_t>(v);
    v >>= 8;
  }
}

bool is_elf64(const quib* file) {
  const elf_backend_hooks* bed = elf_backend_of(file);
  return bed && bed->class_table && bed->class_table->elf_class == ELFCLASS64;
}

}  // namespace

uint32_t quib_compress_type_by_name(const char* name) {
  for (const compress_name& c : compress_names)
    if (strcasecmp(name, c.name) == 0) return c.type;
  return QUIB_CMP_UNKNOWN;
}

const char* quib_compress_type_name(uint32_t type) {
  for (const compress_name& c : compress_names)
    if (c.type == type) return c.name;
  return nullptr;
}

// Size of the ELF compression header, or 0 for a legacy or plain section. With a section, its
// SHF_COMPRESSED flag decides. Without one, the file's gABI-compression flag decides. ELF64 gives
// 24 (type, reserved, 8-byte size, 8-byte alignment) and ELF32 gives 12.
uint32_t _quib_compress_header_size(quib* file, quib_section* section) {
  if (!file->target || file->target->flavour != QUIB_FLAVOUR_ELF) return 0;
  bool flagged = section ? carries_compressed_flag(file, section) : (file->flags & QUIB_F_COMPRESS_GABI) != 0;
  if (!flagged) return 0;
  return is_elf64(file) ? 24 : 12;
}

// Parses the header in the target's byte order. *type and *size are written before the checks run.
// Only the zlib and zstd types pass, and the alignment must be a power of two; zero also passes
// and gives power 0.
bool _quib_compress_read_chdr(quib* file, const uint8_t* bytes, quib_section* section, uint32_t* type, uint64_t* size,
                              uint32_t* align_power) {
  if (!carries_compressed_flag(file, section)) return false;
  const quib_target* t = file->target;
  uint64_t align;
  *type = static_cast<uint32_t>(t->header_get_u32(bytes));
  if (is_elf64(file)) {
    *size = t->header_get_u64(bytes + 8);
    align = t->header_get_u64(bytes + 16);
  } else {
    *size = t->header_get_u32(bytes + 4);
    align = t->header_get_u32(bytes + 8);
  }
  if (*type != ELFCOMPRESS_ZLIB && *type != ELFCOMPRESS_ZSTD) return false;
  if (align & (align - 1)) return false;
  *align_power = align_power_of(align);
  return true;
}

bool quib_is_section_compressed_info(quib* file, quib_section* section, int32_t* header_size,
                                     uint64_t* uncompressed_size, uint32_t* align_power, uint32_t* type) {
  uint32_t h = _quib_compress_header_size(file, section);
  // The header buffer below holds at most 24 bytes.
  if (h > 24) quib_abort(__func__);
  uint32_t want = h ? h : legacy_header_size;
  uint8_t header[24];
  uint32_t saved_status = section->compress_status;
  // Clearing the status makes the read return the stored bytes rather than a decompressed view;
  // the status is restored before returning.
  section->compress_status = QUIB_CS_NONE;
  *uncompressed_size = section->size;
  *align_power = 0;
  *type = QUIB_CMP_NONE;
  *header_size = static_cast<int32_t>(h);
  bool compressed = false;
  // A failed read, for example from a section shorter than the header, leaves the section reported
  // as not compressed.
  if (quib_section_get_contents(file, section, header, 0, want)) {
    if (h) {
      compressed = true;
      uint32_t ch_type = 0;
      uint64_t size = 0;
      uint32_t power = 0;
      // A flagged section whose header does not parse still counts as compressed, but *header_size
      // becomes -1.
      if (_quib_compress_read_chdr(file, header, section, &ch_type, &size, &power)) {
        *uncompressed_size = size;
        *align_power = power;
        *type = ch_type == ELFCOMPRESS_ZSTD ? QUIB_CMP_ZSTD : QUIB_CMP_ZLIB;
      } else {
        *header_size = -1;
      }
    } else if (memcmp(header, "ZLIB", 4) == 0) {
      // An uncompressed string table may happen to begin with the word.
      bool plain_strings = strcmp(section->name, ".debug_str") == 0 && header[4] >= 0x20 && header[4] < 0x7f;
      // A .debug_str whose fifth byte is printable is taken for plain strings that happen to start
      // with "ZLIB".
      if (!plain_strings) {
        compressed = true;
        *uncompressed_size = get_be64(header + 4);
        *type = QUIB_CMP_ZLIB_ZDEBUG;
      }
    }
  }
  section->compress_status = saved_status;
  return compressed;
}

bool quib_section_is_compressed(quib* file, quib_section* section) {
  int32_t h;
  uint64_t size;
  uint32_t power, type;
  // Usable compression needs a parsed header and a nonzero uncompressed size.
  return quib_is_section_compressed_info(file, section, &h, &size, &power, &type) && h != -1 && size > 0;
}

// Turns an unread input section into one that is decompressed on read. The stored size moves to
// compressed_size, size becomes the uncompressed size, and compress_status tells later reads to
// inflate. A section already read, in memory, or with a status is refused.
bool quib_init_section_decompress_status(quib* file, quib_section* section) {
  uint32_t h = _quib_compress_header_size(file, section);
  uint32_t want = h ? h : legacy_header_size;
  uint8_t header[24];
  if (section->raw_size != 0 || section->contents || section->compress_status != QUIB_CS_NONE ||
      !quib_section_get_contents(file, section, header, 0, want)) {
    quib_set_error(QUIB_ERR_INVALID_OPERATION);
    return false;
  }
  uint64_t uncompressed;
  // Defaults to zlib, so the legacy path ends with QUIB_CS_DECOMPRESS_ZLIB.
  uint32_t power = 0, type = ELFCOMPRESS_ZLIB;
  if (h == 0) {
    if (memcmp(header, "ZLIB", 4) != 0) {
      quib_set_error(QUIB_ERR_WRONG_FORMAT);
      return false;
    }
    uncompressed = get_be64(header + 4);
  } else if (!_quib_compress_read_chdr(file, header, section, &type, &uncompressed, &power)) {
    quib_set_error(QUIB_ERR_WRONG_FORMAT);
    return false;
  }
  // Both sizes must fit 32 bits, the limit _quib_compress_inflate also keeps.
  if (section->size > UINT32_MAX || uncompressed > UINT32_MAX) {
    quib_set_error(QUIB_ERR_NONREPRESENTABLE_SECTION);
    return false;
  }
  quib_section_extra_for(section)->compressed_size = section->size;
  section->size = uncompressed;
  // Only a gABI header carries an alignment; legacy sections keep theirs. Powers above 62 are
  // ignored.
  if (h && power <= 62) section->align_power = power;
  section->compress_status = type == ELFCOMPRESS_ZSTD ? QUIB_CS_DECOMPRESS_ZSTD : QUIB_CS_DECOMPRESS_ZLIB;
  return true;
}

bool _quib_compress_inflate(const uint8_t* compressed, uint64_t count, uint8_t* output, uint64_t output_size) {
  // zlib counts are 32-bit uInt, so larger sizes are refused.
  if (count >= (uint64_t{1} << 32) || output_size >= (uint64_t{1} << 32)) return false;
  z_stream strm{};
  strm.next_in = const_cast<Bytef*>(compressed);
  strm.avail_in = static_cast<uInt>(count);
  strm.next_out = output;
  strm.avail_out = static_cast<uInt>(output_size);
  int rc = inflateInit(&strm);
  while (strm.avail_in > 0 && strm.avail_out > 0 && rc == Z_OK) {
    // Output resumes after the bytes already written by earlier streams.
    strm.next_out = output + (output_size - strm.avail_out);
    rc = inflate(&strm, Z_FINISH);
    if (rc != Z_STREAM_END) break;
    // Another stream may follow the one just finished.
    rc = inflateReset(&strm);
  }
  int end = inflateEnd(&strm);
  // Success needs the output filled exactly and a clean finish, with the last rc Z_OK after a
  // reset. An empty input succeeds only with an empty output.
  return end == Z_OK && rc == Z_OK && strm.avail_out == 0;
}

// Puts all of the section's bytes in *buffer. When *buffer is null a heap buffer is allocated for
// the caller to free, sized to the larger of size and raw_size. A section with nothing to read
// gives a null buffer and true.
bool quib_section_full_contents(quib* file, quib_section* section, uint8_t** buffer) {
  // When reading, raw_size, if set, is what is read; otherwise size.
  uint64_t read_size = file->direction != QUIB_DIR_WRITE && section->raw_size ? section->raw_size : section->size;
  uint64_t alloc_size = section->size > section->raw_size ? section->size : section->raw_size;
  if (read_size == 0) {
    *buffer = nullptr;
    return true;
  }
  uint32_t status = section->compress_status;
  // The size sanity check applies only when this function allocates and the data are not already
  // held compressed in memory.
  if (!*buffer && status != QUIB_CS_COMPRESSED && _quib_section_size_insane(file, section)) {
    _quib_report("error: %pB(%pA) is too large (%#llx bytes)", file, section,
                 static_cast<unsigned long long>(read_size));
    return false;
  }
  uint8_t* own = nullptr;
  // Compressed in memory: the contents already hold the compressed bytes, and they are copied out
  // as they are.
  if (status == QUIB_CS_COMPRESSED) {
    if (!section->contents) {
      quib_set_error(QUIB_ERR_INVALID_OPERATION);
      return false;
    }
    if (!*buffer) {
      own = static_cast<uint8_t*>(quib_heap_alloc(alloc_size));
      if (!own) return false;
    }
    memcpy(own ? own : *buffer, section->contents, read_size);
    if (own) *buffer = own;
    return true;
  }
  // To read the stored compressed bytes, the section briefly looks like a plain one of
  // compressed_size bytes. Its fields are restored before the read's result is checked.
  if (status == QUIB_CS_DECOMPRESS_ZLIB || status == QUIB_CS_DECOMPRESS_ZSTD) {
    uint64_t stored = quib_section_extra_of(section).compressed_size;
    uint8_t* compressed = static_cast<uint8_t*>(quib_heap_alloc(stored ? stored : 1));
    if (!compressed) return false;
    uint64_t saved_size = section->size, saved_raw = section->raw_size;
    section->size = stored;
    section->raw_size = 0;
    section->compress_status = QUIB_CS_NONE;
    bool ok = quib_section_get_contents(file, section, compressed, 0, stored);
    section->size = saved_size;
    section->raw_size = saved_raw;
    section->compress_status = status;
    if (!ok) {
      free(compressed);
      return false;
    }
    if (!*buffer) {
      own = static_cast<uint8_t*>(quib_heap_alloc(alloc_size));
      if (!own) {
        free(compressed);
        return false;
      }
    }
    // The payload starts after the gABI header or, failing that, the 12-byte legacy one.
    uint32_t h = _quib_compress_header_size(file, section);
    if (h == 0) h = legacy_header_size;
    // Only zlib is inflated, so a zstd status fails here with QUIB_ERR_BAD_VALUE.
    ok = status == QUIB_CS_DECOMPRESS_ZLIB && stored >= h &&
         _quib_compress_inflate(compressed + h, stored - h, own ? own : *buffer, section->size);
    free(compressed);
    if (!ok) {
      quib_set_error(QUIB_ERR_BAD_VALUE);
      free(own);
      return false;
    }
    if (own) *buffer = own;
    return true;
  }
  if (*buffer) return quib_section_get_contents(file, section, *buffer, 0, read_size);
  own = static_cast<uint8_t*>(quib_heap_alloc(alloc_size));
  if (!own) {
    // The size report is added only when the allocation ran out of memory.
    if (quib_error_code() == QUIB_ERR_NO_MEMORY)
      _quib_report("error: %pB(%pA) is too large (%#llx bytes)", file, section,
                   static_cast<unsigned long long>(alloc_size));
    return false;
  }
  if (!quib_section_get_contents(file, section, own, 0, read_size)) {
    free(own);
    return false;
  }
  *buffer = own;
  return true;
}

// Writes a compression header at the start of buffer, using section->size as the uncompressed
// size. With gABI on an ELF file it sets SHF_COMPRESSED and stores the section's old alignment in
// the header. The section then takes the header's own alignment: 8 for ELF64, 4 for ELF32.
// Otherwise it writes the legacy header and alignment 1. Aborts unless the file asks for
// compression.
void quib_update_compression_header(quib* file, uint8_t* buffer, quib_section* section) {
  if (!(file->flags & QUIB_F_COMPRESS)) quib_abort(__func__);
  elf_section_info* info = is_elf(file) ? elf_section_data(section) : nullptr;
  if (info && (file->flags & QUIB_F_COMPRESS_GABI)) {
    info->own_hdr.sh_flags |= SHF_COMPRESSED;
    const quib_target* t = file->target;
    uint32_t type = (file->flags & QUIB_F_COMPRESS_ZSTD) ? ELFCOMPRESS_ZSTD : ELFCOMPRESS_ZLIB;
    uint64_t align = uint64_t{1} << section->align_power;
    if (is_elf64(file)) {
      t->header_put_32(type, buffer);
      t->header_put_32(0, buffer + 4);
      t->header_put_64(section->size, buffer + 8);
      t->header_put_64(align, buffer + 16);
      section->align_power = 3;
      info->own_hdr.sh_addralign = 8;
    } else {
      t->header_put_32(type, buffer);
      t->header_put_32(section->size, buffer + 4);
      t->header_put_32(align, buffer + 8);
      section->align_power = 2;
      info->own_hdr.sh_addralign = 4;
    }
    return;
  }
  if (info) info->own_hdr.sh_flags &= ~uint64_t{SHF_COMPRESSED};
  memcpy(buffer, "ZLIB", 4);
  put_be64(section->size, buffer + 4);
  section->align_power = 0;
}

// Compresses section->contents, a heap buffer that this function frees when it replaces it.
// Returns the uncompressed size, or -1 on failure. n is the header size for the output.
int64_t quib_compress_section_contents(quib* file, quib_section* section) {
  uint32_t n = is_elf(file) && (file->flags & QUIB_F_COMPRESS_GABI) ? (is_elf64(file) ? 24 : 12) : 12;
  int32_t o;
  uint64_t uncompressed;
  uint32_t power, type;
  bool compressed = quib_is_section_compressed_info(file, section, &o, &uncompressed, &power, &type);
  // A flagged section with an unreadable header stops everything.
  if (compressed && o == -1) quib_abort(__func__);
  uint8_t* heap = section->contents;
  elf_section_info* info = is_elf(file) ? elf_section_data(section) : nullptr;
  auto clear_flag = [&] {
    if (info) info->own_hdr.sh_flags &= ~uint64_t{SHF_COMPRESSED};
  };
  // The section's bytes stay plain: a copy in the file's pool replaces the
  // heap buffer.
  auto store_plain = [&](uint64_t size) -> int64_t {
    uint8_t* out = static_cast<uint8_t*>(quib_pool_alloc(file, size ? size : 1));
    if (!out) return -1;
    memcpy(out, heap, size);
    clear_flag();
    section->compress_status = QUIB_CS_NONE;
    section->contents = out;
    section->flags |= QUIB_SEC_IN_MEMORY;
    free(heap);
    return static_cast<int64_t>(size);
  };
  if (compressed) {
    uint32_t old = o ? static_cast<uint32_t>(o) : legacy_header_size;
    uint64_t payload = section->size >= old ? section->size - old : 0;
    // Example: 1000 stored bytes with a 12-byte legacy header, written with a 24-byte ELF64
    // header: payload 988, candidate 1012. The result stays compressed only if 1012 <
    // uncompressed.
    uint64_t candidate = payload + n;
    bool movable = (type == QUIB_CMP_ZLIB_ZDEBUG || type == QUIB_CMP_ZLIB) && !(file->flags & QUIB_F_COMPRESS_ZSTD);
    // Only the header is swapped; the zlib payload is copied as it is.
    if (movable && candidate < uncompressed) {
      uint8_t* out = static_cast<uint8_t*>(quib_pool_alloc(file, candidate));
      if (!out) return -1;
      memcpy(out + n, heap + old, payload);
      uint64_t compressed_size = section->size;
      // The header writer takes section->size as the uncompressed size, so it is set for that call
      // and then replaced by the compressed size.
      section->size = uncompressed;
      quib_update_compression_header(file, out, section);
      (void)compressed_size;
      section->size = candidate;
      section->compress_status = QUIB_CS_COMPRESSED;
      section->contents = out;
      section->flags |= QUIB_SEC_IN_MEMORY;
      free(heap);
      return static_cast<int64_t>(uncompressed);
    }
    // Otherwise the old data are inflated, then kept plain or compressed afresh below.
    uint8_t* plain = static_cast<uint8_t*>(quib_heap_alloc(uncompressed ? uncompressed : 1));
    if (!plain) return -1;
    if (!_quib_compress_inflate(heap + old, payload, plain, uncompressed)) {
      free(plain);
      quib_set_error(QUIB_ERR_BAD_VALUE);
      return -1;
    }
    free(heap);
    heap = plain;
    if (power <= 62) section->align_power = power;
    section->flags |= QUIB_SEC_IN_MEMORY;
    section->compress_status = QUIB_CS_NONE;
    section->size = uncompressed;
    section->contents = heap;
    // zlib data that would not shrink with the new header stays plain.
    if (movable) return store_plain(uncompressed);
  }
  uint64_t s = section->size;
  // No zstd compressor here: the data stays plain.
  if (file->flags & QUIB_F_COMPRESS_ZSTD) return store_plain(s);
  // compressBound is deflate's worst-case size; the room also holds the header.
  uLongf bound = compressBound(static_cast<uLong>(s));
  uint8_t* out = static_cast<uint8_t*>(quib_pool_alloc(file, n + bound));
  if (!out) return -1;
  uLongf length = bound;
  if (compress(out + n, &length, heap, static_cast<uLong>(s)) != Z_OK) {
    quib_pool_release(file, out);
    quib_set_error(QUIB_ERR_BAD_VALUE);
    return -1;
  }
  uint64_t candidate = n + length;
  // Example: 100 bytes deflating to 90 with a 24-byte header give 114 >= 100, so the bytes stay
  // plain.
  if (candidate >= s) {
    // Compressing does not pay: the room goes back and the bytes stay plain.
    quib_pool_release(file, out);
    return store_plain(s);
  }
  quib_update_compression_header(file, out, section);
  section->size = candidate;
  section->compress_status = QUIB_CS_COMPRESSED;
  section->contents = out;
  section->flags |= QUIB_SEC_IN_MEMORY;
  free(heap);
  return static_cast<int64_t>(s);
}

// For input: loads the full contents of an unread section and compresses them in memory.
bool quib_section_compress_for_read(quib* file, quib_section* section) {
  if (file->direction != QUIB_DIR_READ || section->size == 0 || section->raw_size || section->contents ||
      section->compress_status != QUIB_CS_NONE || _quib_section_size_insane(file, section)) {
    quib_set_error(QUIB_ERR_INVALID_OPERATION);
    return false;
  }
  uint8_t* contents = nullptr;
  if (!quib_section_full_contents(file, section, &contents)) return false;
  section->contents = contents;
  if (quib_compress_section_contents(file, section) < 0) {
    // The loaded buffer is freed only while the section still points at it. A replaced buffer has
    // already been freed by quib_compress_section_contents.
    if (section->contents == contents) free(contents);
    section->contents = nullptr;
    section->flags &= ~QUIB_SEC_IN_MEMORY;
    return false;
  }
  return true;
}

// For output: the caller's heap buffer becomes the section's contents and is owned from here on. A
// section with a recorded compressed size is refused.
bool quib_section_compress_for_write(quib* file, quib_section* section, uint8_t* buffer) {
  if ((file->direction != QUIB_DIR_WRITE && file->direction != QUIB_DIR_BOTH) || section->size == 0 || !buffer ||
      section->contents || quib_section_extra_of(section).compressed_size || section->compress_status != QUIB_CS_NONE) {
    quib_set_error(QUIB_ERR_INVALID_OPERATION);
    return false;
  }
  section->contents = buffer;
  if (quib_compress_section_contents(file, section) < 0) {
    if (section->contents == buffer) free(buffer);
    section->contents = nullptr;
    return false;
  }
  return true;
}

// ---- copying sections between files ----

namespace {

// The prefix replaced: a new name in the output's pool.
const char* renamed(quib* out, const char* name, size_t old_prefix, const char* new_prefix) {
  // Drops old_prefix characters and puts new_prefix before the rest. Example: ".zdebug_info" with
  // 7 and ".debug" gives ".debug_info".
  size_t keep = strlen(name) - old_prefix, add = strlen(new_prefix);
  char* s = static_cast<char*>(quib_pool_alloc(out, add + keep + 1));
  if (!s) return nullptr;
  memcpy(s, new_prefix, add);
  memcpy(s + add, name + old_prefix, keep + 1);
  return s;
}

// Both files ELF and of different classes: a section's compression header
// (and its property notes) change shape between them.
bool classes_differ(const quib* in, const quib* out) {
  return is_elf(in) && is_elf(out) && is_elf64(in) != is_elf64(out);
}

}  // namespace

bool quib_compress_convert_setup(quib* in, quib_section* section, quib* out, const char** name, uint64_t* size) {
  const char* current = *name ? *name : section->name;
  if ((section->flags & QUIB_SEC_DEBUGGING) && (section->flags & QUIB_SEC_HAS_CONTENTS)) {
    // Applies only to debugging sections with contents. An output that decompresses or uses gABI
    // gets .debug_ names; otherwise a section held compressed in memory gets a .zdebug_ name.
    bool no_zdebug = (out->flags & (QUIB_F_DECOMPRESS | QUIB_F_COMPRESS_GABI)) != 0;
    if (no_zdebug && str_starts_with(current, ".zdebug_")) {
      current = renamed(out, current, 7, ".debug");
      if (!current) return false;
    } else if (!no_zdebug && section->compress_status == QUIB_CS_COMPRESSED && str_starts_with(current, ".debug_")) {
      // Example: ".debug_line" loses ".debug" (6 characters) and becomes ".zdebug_line".
      current = renamed(out, current, 6, ".zdebug");
      if (!current) return false;
    }
  }
  *name = current;
  *size = section->size;
  if (!classes_differ(in, out)) return true;
  if (strcmp(section->name, ".note.gnu.property") == 0) {
    *size = _quib_elf_property_note_size(in, out);
    return true;
  }
  // The two header sizes differ by 12, so the size grows for ELF64 and shrinks for ELF32 when
  // there is room.
  if (!(in->flags & QUIB_F_DECOMPRESS) && _quib_compress_header_size(in, section) != 0) {
    // The ELF64 header is 24 bytes, the ELF32 one 12.
    if (is_elf64(out))
      *size += 12;
    else if (*size >= 24)
      *size -= 12;
  }
  return true;
}

// Rewrites a section's compression header in *buffer for the output's class. *buffer is a heap
// buffer and may be replaced.
bool quib_compress_convert_contents(quib* in, quib_section* section, quib* out, uint8_t** buffer, uint64_t* size) {
  if (!classes_differ(in, out)) return true;
  if (strcmp(section->name, ".note.gnu.property") == 0)
    return _quib_elf_rewrite_property_note(in, section, out, buffer, size);
  if (in->flags & QUIB_F_DECOMPRESS) return true;
  uint32_t in_header = _quib_compress_header_size(in, section);
  if (in_header == 0) return true;
  // The buffer must hold at least the input header.
  if (in_header > *size || !*buffer) {
    quib_set_error(QUIB_ERR_WRONG_FORMAT);
    return false;
  }
  const quib_target* from = in->target;
  const quib_target* to = out->target;
  uint8_t* old = *buffer;
  uint32_t type = static_cast<uint32_t>(from->header_get_u32(old));
  uint64_t uncompressed, align;
  if (in_header == 24) {
    uncompressed = from->header_get_u64(old + 8);
    align = from->header_get_u64(old + 16);
  } else {
    uncompressed = from->header_get_u32(old + 4);
    align = from->header_get_u32(old + 8);
  }
  uint64_t payload = *size - in_header;
  if (is_elf64(out)) {
    // Growing needs a new heap buffer; the old one is freed.
    uint8_t* grown = static_cast<uint8_t*>(quib_heap_alloc(payload + 24));
    if (!grown) return false;
    to->header_put_32(type, grown);
    to->header_put_32(0, grown + 4);
    to->header_put_64(uncompressed, grown + 8);
    to->header_put_64(align, grown + 16);
    memcpy(grown + 24, old + in_header, payload);
    free(old);
    *buffer = grown;
    *size = payload + 24;
    return true;
  }
  // An ELF32 header holds 32-bit sizes: a larger one cannot be carried over.
  if (uncompressed > UINT32_MAX || align > UINT32_MAX) {
    quib_set_error(QUIB_ERR_NONREPRESENTABLE_SECTION);
    return false;
  }
  to->header_put_32(type, old);
  to->header_put_32(uncompressed, old + 4);
  to->header_put_32(align, old + 8);
  // Shrinking is done in place; the payload moves toward the front, so the regions overlap.
  memmove(old + 12, old + in_header, payload);
  *size = payload + 12;
  return true;
}
