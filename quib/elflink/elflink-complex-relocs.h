// Complex relocations: symbols of type STT_RELC and STT_SRELC whose names are
// prefix-notation expressions over constants, symbols, sections and the
// relocation's own address, evaluated in a final link; and the writer of a
// self-describing relocation whose addend encodes its bit field.
#pragma once
#include <cstdint>

#include "quib/core/reloc.h"

struct quib;
struct quib_section;
struct elf_isym;
struct elf_irela;
struct elf_final_link_state;

// The longest expression text.
constexpr uint64_t ELF_COMPLEX_TEXT_MAX = 4096;

// How the names in an expression get their values: false when a name is unknown.
struct elf_complex_names {
  bool (*symbol)(void* context, const char* name, uint64_t* value);
  bool (*section)(void* context, const char* name, uint64_t* value);
  void* context;
};

// Evaluates the expression at *text, which moves past it.  Arithmetic wraps
// at 64 bits; is_signed selects signed comparisons, shifts and division.
// Errors are reported here and fail the evaluation.
bool elf_link_eval_expression(uint64_t* value, const char** text, const elf_complex_names& names, uint64_t dot,
                              bool is_signed);

// The final link's form: names resolve among the input's local symbols, the
// link table and the output's sections.
bool elf_link_eval_complex_reloc(uint64_t* value, const char** text, quib* input, elf_final_link_state* state,
                                 uint64_t dot, const elf_isym* locals, uint64_t local_count, bool is_signed);
// The output address of a symbol named in an expression: a local symbol of
// the input first, then the link table.
bool elf_link_complex_symbol_value(const char* name, quib* input, elf_final_link_state* state, uint64_t* value,
                                   const elf_isym* locals, uint64_t local_count);
bool elf_link_starts_with(const char* text, const char* prefix);

// Bit fields of a self-describing relocation's addend.
struct elf_complex_field {
  uint32_t start;
  uint32_t length;
  uint32_t word_size;   // bytes
  uint32_t chunk_size;  // bytes
  bool lsb0;
  bool is_signed;
  bool truncate;
};
elf_complex_field elf_link_complex_field(uint64_t addend);
// Writes value into the field the relocation's addend describes.
quib_reloc_status elf_link_apply_complex_reloc(quib* input, quib_section* section, uint8_t* contents,
                                               const elf_irela* reloc, uint64_t value);
