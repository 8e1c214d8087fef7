// The source-position readers of ELF files: DWARF 2-5 (debug sections, units,
// line programs, functions), DWARF 1, and the nearest-line entries of the ELF
// vectors that try them in turn, then .stab, then the symbol table.
#pragma once
#include <cstdint>

struct quib;
struct quib_section;
struct quib_symbol;
struct dwarf2_file_state;
struct dwarf1_state;

// One role of a debugging section: its plain name and the legacy compressed name.
struct dwarf_section_name {
  const char* plain;
  const char* compressed;
};

enum dwarf_section_role : uint32_t {
  DWARF_SEC_ABBREV,
  DWARF_SEC_ARANGES,
  DWARF_SEC_FRAME,
  DWARF_SEC_INFO,
  DWARF_SEC_INFO_ALT,
  DWARF_SEC_LINE,
  DWARF_SEC_LOC,
  DWARF_SEC_MACINFO,
  DWARF_SEC_MACRO,
  DWARF_SEC_PUBNAMES,
  DWARF_SEC_PUBTYPES,
  DWARF_SEC_RANGES,
  DWARF_SEC_RNGLISTS,
  DWARF_SEC_STATIC_FUNC,
  DWARF_SEC_STATIC_VARS,
  DWARF_SEC_STR,
  DWARF_SEC_STR_ALT,
  DWARF_SEC_STR_OFFSETS,
  DWARF_SEC_ADDR,
  DWARF_SEC_LINE_STR,
  DWARF_SEC_TYPES,
  DWARF_SEC_SFNAMES,
  DWARF_SEC_SRCINFO,
  DWARF_SEC_FUNCNAMES,
  DWARF_SEC_TYPENAMES,
  DWARF_SEC_VARNAMES,
  DWARF_SEC_WEAKNAMES,
  DWARF_SEC_COUNT,
};

extern const dwarf_section_name dwarf_debug_sections[DWARF_SEC_COUNT];

// ---- DWARF 2-5 ----
// 0: no answer; 1: answered from the debugging information; 2: only a
// function name, found in the symbol table.
int dwarf2_nearest_line(quib* file, const char* alt_name, quib_symbol** symbols, quib_symbol* symbol,
                        quib_section* section, uint64_t offset, const char** file_name, const char** function,
                        uint32_t* line, uint32_t* discriminator, const dwarf_section_name* names,
                        dwarf2_file_state** state);
int dwarf2_line_of_symbol(quib* file, quib_symbol** symbols, quib_symbol* symbol, const char** file_name,
                          uint32_t* line, const dwarf_section_name* names, dwarf2_file_state** state);
bool dwarf2_inliner_info(const char** file_name, const char** function, uint32_t* line, dwarf2_file_state** state);
int64_t dwarf2_symbol_bias(quib_symbol** symbols, dwarf2_file_state** state);
void dwarf2_release(quib* file, dwarf2_file_state** state);

// ---- DWARF 1 ----
bool dwarf1_nearest_line(quib* file, quib_symbol** symbols, quib_section* section, uint64_t offset,
                         const char** file_name, const char** function, uint32_t* line);
void dwarf1_release(quib* file, dwarf1_state** state);

// ---- the ELF vectors' line-lookup slots ----
bool elf_nearest_line_ex(quib* file, const char* alt_name, quib_symbol** symbols, quib_section* section,
                         uint64_t offset, const char** file_name, const char** function, uint32_t* line,
                         uint32_t* discriminator);
bool elf_nearest_line(quib* file, quib_symbol** symbols, quib_section* section, uint64_t offset, const char** file_name,
                      const char** function, uint32_t* line, uint32_t* discriminator);
bool elf_line_of_symbol(quib* file, quib_symbol** symbols, quib_symbol* symbol, const char** file_name, uint32_t* line);
bool elf_inliner_info(quib* file, const char** file_name, const char** function, uint32_t* line);
// The symbol-table fallback: the function symbol holding offset, or null.
quib_symbol* dwarf2_line_by_symbols(quib* file, quib_symbol** symbols, quib_section* section, uint64_t offset,
                                    const char** file_name, const char** function);
// Frees the line-lookup states of an ELF file (its stabs, DWARF 1 and DWARF 2-5 readers).
void elf_release_line_info(quib* file);
