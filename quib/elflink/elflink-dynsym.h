// The numbered .dynsym and the pieces of its sizing that tests and
// neighbours reach: the numbering, the entries the symbol pass finishes for
// the families that write .dynsym, .hash and .gnu.version, the bucket-count
// choice, the .gnu.hash bloom geometry and order, and the index-section
// choices.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "quib/elf/elf.h"
#include "quib/elflink/elflink-dynamic.h"

struct quib_section;
struct elf_backend_hooks;

// The numbered .dynsym: made when the dynamic symbols take their final
// indexes, filled as the final link finishes each symbol, and read by the
// families that write .dynsym, .hash and .gnu.version.
struct elf_dynsym_state {
  std::vector<elf_link_sym*> entries;  // by index: the link-table entry; null for the null entry,
                                       // the section symbols and the local records
  std::vector<elf_isym> symbols;       // by index: the finished symbol, its name a .dynstr offset
  std::vector<uint8_t> finished;       // by index: whether the final link finished it
  std::vector<uint32_t> finish_order;  // the finished link-table entries' indexes, in order
  // The .hash family's: the System V hash of every entry's name, by index,
  // and the bucket count (0: no .hash).
  std::vector<uint32_t> sysv_hash;
  uint64_t sysv_buckets;
  // The .gnu.hash family's: the GNU hash of every hashed entry's name, by
  // index, the bucket count and the first hashed index (the hashed entries
  // are numbered last, in bucket order); no hashed entry: 0 hashed.
  std::vector<uint32_t> gnu_hash;
  uint64_t gnu_buckets;
  uint64_t gnu_hashed;
  uint64_t gnu_symindx;
};

// Gives every dynamic symbol its final index (the section symbols, the forced
// locals, the local records, then the globals, the ones .gnu.hash holds last
// in its bucket order) and makes the numbered .dynsym; the count, the null
// entry included, or 0 when memory runs out.
uint64_t elf_link_number_dynsyms(quib* output, quib_link_context* link, uint64_t* section_symbol_count);
// The numbered .dynsym of the link, null before the numbering.
elf_dynsym_state* elf_link_dynsym_state(const elf_link_table* table);
void elf_link_dynsym_state_free(elf_link_table* table);
// The final link hands each finished .dynsym entry to its family: a
// link-table entry with the symbol it made for .symtab (reported and false
// when it cannot be written), and a section symbol or local record at its
// index (its name already an offset).
bool elf_link_finish_dynsym_entry(quib* output, quib_link_context* link, elf_link_sym* entry, elf_isym symbol);
bool elf_link_finish_local_dynsym(quib_link_context* link, int64_t index, const elf_isym& symbol);

// The bloom filter of .gnu.hash for a number of hashed symbols.
struct elf_gnu_hash_shape {
  uint32_t shift1;  // log2 of the bloom word's bits
  uint32_t mask;    // 2^shift1 - 1
  uint32_t shift2;
  uint64_t filter_bits;
  uint64_t bloom_words;
};
elf_gnu_hash_shape elf_link_gnu_hash_shape(uint64_t hashed, uint32_t word_bits);

// The name a hash value is computed from: a versioned name up to its first '@'
// (copied into buffer), else the entry's own.
const char* elf_link_hashed_name(const elf_link_sym* entry, std::string& buffer);
// Bucket count of .hash (gnu false) or .gnu.hash for `count` hash codes; 0 when memory runs out.
uint64_t elf_link_sysv_bucket_count(quib_link_context* link, const uint32_t* codes, uint64_t count, bool gnu);
// The default of the back end's hash_symbol hook: whether .gnu.hash holds the entry.
bool elf_link_symbol_in_hash_section(elf_link_sym* entry);
// The default of init_index_section; and the two-section choice no link calls.
void elf_link_choose_text_index_section(quib* output, quib_link_context* link);
void elf_link_choose_index_sections(quib* output, quib_link_context* link);
// The order .gnu.hash wants of the numbered entries: each hashed entry's GNU
// hash and the bucket count go into the state, and new_index[i] is the index
// entry i moves to (the entries .gnu.hash does not hold first, from the first
// of them on, then the hashed ones by bucket).  False when memory runs out.
bool elf_link_gnu_hash_order(quib* output, quib_link_context* link, elf_dynsym_state* state,
                             std::vector<uint32_t>& new_index);
// Builds .gnu.hash from the numbered .dynsym.
bool elf_link_build_gnu_hash(quib* output, quib* holder, elf_link_table* table, const elf_dynsym_state& state);

// Link-table walks of the numbering.
bool elf_link_renumber_local_dynsym(quib_link_sym* entry, void* counter);   // counter: uint64_t
bool elf_link_renumber_global_dynsym(quib_link_sym* entry, void* counter);  // counter: uint64_t
