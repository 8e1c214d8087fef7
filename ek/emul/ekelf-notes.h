// The build-id and package-metadata notes: a note section of the right size is
// made in one input before layout, and its contents are written over its place
// in the output once everything else is in the file.
#pragma once
#include <cstdint>

#include "quib/elf/elfcode.h"

struct quib;
struct quib_section;

// Identifier bytes of a --build-id style; 0 for a style not recognised.
uint32_t buildid_size(const char* style);
// Whether the style is one of the named ones or begins "0x" (the rest is not examined).
bool buildid_style_valid(const char* style);
// Fills id[0, size) for the style; the digest styles hash the output through hash_contents.
bool buildid_generate(quib* output, const char* style,
                      bool (*hash_contents)(quib* file, elf_digest_fn digest, void* context), uint8_t* id,
                      uint32_t size);

// Make the note section in file and register its writer with the output.
bool ekelf_setup_build_id(quib* file);
bool ekelf_setup_package_note(quib* file);
// The registered writers; false when seeking or writing the output failed.
bool ekelf_write_build_id(quib* output, quib_section* section);
bool ekelf_write_package_note(quib* output, quib_section* section);
