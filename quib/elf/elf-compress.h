// Compressed debugging sections: the ELF compression header (generic-ABI
// form) and the legacy "ZLIB" form of .zdebug sections, decompression of
// input sections when their contents are read, compression of sections for
// output, and the names of the compression kinds.
#pragma once
#include <cstdint>

struct quib;
struct quib_section;

enum quib_compression : uint32_t {
  QUIB_CMP_NONE = 0,
  QUIB_CMP_ZLIB_ZDEBUG = 2,
  QUIB_CMP_ZLIB = 4,
  QUIB_CMP_ZSTD = 8,
  QUIB_CMP_UNKNOWN = 16,
};

// ch_type values of the ELF compression header.
enum : uint32_t {
  ELFCOMPRESS_ZLIB = 1,
  ELFCOMPRESS_ZSTD = 2,
};

uint32_t quib_compress_type_by_name(const char* name);
const char* quib_compress_type_name(uint32_t type);

uint32_t _quib_compress_header_size(quib* file, quib_section* section);
bool _quib_compress_read_chdr(quib* file, const uint8_t* bytes, quib_section* section, uint32_t* type, uint64_t* size,
                              uint32_t* align_power);
// *header_size is -1 for a compressed section whose ELF header is invalid.
bool quib_is_section_compressed_info(quib* file, quib_section* section, int32_t* header_size,
                                     uint64_t* uncompressed_size, uint32_t* align_power, uint32_t* type);
bool quib_section_is_compressed(quib* file, quib_section* section);
bool quib_init_section_decompress_status(quib* file, quib_section* section);
int64_t quib_compress_section_contents(quib* file, quib_section* section);
bool quib_section_compress_for_read(quib* file, quib_section* section);
bool quib_section_compress_for_write(quib* file, quib_section* section, uint8_t* buffer);
void quib_update_compression_header(quib* file, uint8_t* buffer, quib_section* section);
bool _quib_compress_inflate(const uint8_t* compressed, uint64_t count, uint8_t* output, uint64_t output_size);

// For copying a section from one file into another of another ELF class or
// compression form: the section's name and size in the output (*name holds
// the name to start from; null starts from the section's own), then its
// contents (*buffer is a heap buffer of *size bytes, replaced when it grows).
bool quib_compress_convert_setup(quib* in, quib_section* section, quib* out, const char** name, uint64_t* size);
bool quib_compress_convert_contents(quib* in, quib_section* section, quib* out, uint8_t** buffer, uint64_t* size);

// Re-encoding of a .note.gnu.property section between ELF classes, provided
// by the ELF linker: the size it takes in the output, and the new contents.
uint64_t _quib_elf_property_note_size(quib* in, quib* out);
bool _quib_elf_rewrite_property_note(quib* in, quib_section* section, quib* out, uint8_t** buffer, uint64_t* size);
