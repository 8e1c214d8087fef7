// The ELF final link: the state one call of quib_elf_final_link hands to every
// step, the buffered output symbol table, the per-input pass that writes local
// symbols and relocates and copies sections, and the writing of global symbols.
#pragma once
#include <cstdint>
#include <vector>

#include "quib/elf/elf.h"
#include "quib/elflink/elflink.h"
#include "quib/link/linker.h"

struct quib;
struct quib_section;
struct quib_link_context;
struct quib_link_order;
struct elf_strtab;

struct elf_final_link_state {
  quib_link_context* link;
  quib* output;
  elf_strtab* strtab;
  quib_hash_table* local_names;  // null unless unique local names are asked for
  // Scratch buffers sized once for the largest input.
  std::vector<uint8_t> contents;
  std::vector<uint8_t> external_relocs;
  std::vector<elf_irela> internal_relocs;
  std::vector<uint8_t> external_syms;
  std::vector<elf_isym> internal_syms;
  std::vector<int64_t> indices;         // output index per local symbol, -1 when not written
  std::vector<quib_section*> sections;  // input section per local symbol
  std::vector<uint8_t> locsym_shndx;
  // The output's section-index extension: wanted when the output has more
  // sections than an index field holds; one word per output symbol once made.
  bool symshndx_wanted;
  std::vector<uint8_t> symshndx;
  uint64_t filesym_count;
  uint64_t symbuf_capacity;  // of the table's output-symbol buffer
  // Set when the walk before the file's layout found no global entry of an
  // expression type (STT_RELC, STT_SRELC) or defined in a discarded section:
  // then relocations against globals need no check before they are applied.
  bool globals_plain;
  // Set by the same walk when no entry is forced local, with the table's
  // generation then: while the table stays as it was, the walk that writes
  // the forced-local symbols has nothing to write.
  bool no_forced_locals;
  uint64_t settled_generation;
};

// The argument of the global-symbol walks.
struct elf_extsym_walk {
  bool failed;
  bool local_pass;
  bool file_sym_done;
  elf_final_link_state* state;
};

// Results of elf_link_output_symbol.
enum : int {
  ELF_OUTSYM_FAILED = 0,
  ELF_OUTSYM_WRITTEN = 1,
  ELF_OUTSYM_SKIPPED = 2,
};

// The buffered output symbols of the link (held by the link table): each one
// in its file form at its place in .symtab, its name field holding the
// name's .strtab index (UINT32_MAX for none) until .strtab is final.
inline uint8_t* elf_output_symbol_bytes(const elf_link_table* table) {
  return static_cast<uint8_t*>(table->output_symbol_buffer);
}

// ---- the driver ----
bool quib_elf_final_link(quib* output, quib_link_context* link);
// Moves a symbol defined in a SEC_MERGE section to its merged place (a link-table walk).
bool elf_link_adjust_merged_symbol_value(quib_link_sym* entry, void* data);

// Writes the buffered symbols into .symtab once .strtab is final, and releases the buffer.
bool elf_link_flush_output_symbols(elf_final_link_state* state);
// Releases the .strtab builder, the output relocations' symbol arrays and the
// buffered output symbols (the scratch buffers go with the state).
void elf_link_final_link_free(quib* output, elf_final_link_state* state);

// ---- symbol output ----
int elf_link_output_symbol(elf_final_link_state* state, const char* name, elf_isym* symbol, quib_section* section,
                           elf_link_sym* entry);
// The callback form handed to the back end's extra-symbol hooks (context is the state).
int elf_link_output_symbol_callback(void* context, const char* name, elf_isym* symbol, quib_section* section,
                                    elf_link_sym* entry);
bool elf_link_output_extsym(quib_link_sym* entry, void* walk);
// The look-ahead of the walk that writes the global symbols.
void elf_link_output_extsym_ahead(const quib_hash_entry* far, const quib_hash_entry* near, void* walk);
uint32_t elf_link_convert_common_type(quib_link_context* link, uint32_t type);

// ---- relocating input sections ----
bool elf_link_input_quib(elf_final_link_state* state, quib* input);
bool elf_reloc_link_order(quib* output, quib_link_context* link, quib_section* section, quib_link_order* order);
bool elf_link_adjust_relocs(quib* output, quib_section* section, elf_reloc_data* reldata, bool sort,
                            quib_link_context* link);
uint32_t elf_link_discarded_reloc_action_default(quib_section* section);

// Discarded-relocation action bits.
enum : uint32_t {
  ELF_DISCARD_COMPLAIN = 1,
  ELF_DISCARD_PRETEND = 2,
};
