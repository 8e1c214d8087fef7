// The pieces of .dynsym and hash-table sizing that tests and neighbours reach:
// the bucket-count choice, the .gnu.hash bloom geometry and build state, the
// hash-collection walks and the index-section choices.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "quib/elflink/elflink-dynamic.h"

struct quib_section;
struct elf_backend_hooks;

// The bloom filter of .gnu.hash for a number of hashed symbols.
struct elf_gnu_hash_shape {
  uint32_t shift1;  // log2 of the bloom word's bits
  uint32_t mask;    // 2^shift1 - 1
  uint32_t shift2;
  uint64_t filter_bits;
  uint64_t bloom_words;
};
elf_gnu_hash_shape elf_link_gnu_hash_shape(uint64_t hashed, uint32_t word_bits);

struct elf_gnu_hash_state {
  quib* output;
  const elf_backend_hooks* bed;
  quib_section* section;
  bool error;
  uint64_t bucket_count;
  elf_gnu_hash_shape shape;
  std::vector<uint64_t> bloom;
  std::vector<uint64_t> counts;         // per bucket: symbols still to place
  std::vector<uint64_t> indexes;        // per bucket: the next dynamic index
  std::vector<uint32_t> hash_codes;     // of the hashed symbols, in walk order
  std::vector<uint32_t> hash_of_index;  // by dynamic index
  uint64_t hashed;
  int64_t min_dynindx;  // -1 until a symbol is hashed
  uint64_t symindx;     // the first hashed index
  uint64_t local_indx;  // the next index of an unhashed symbol
  uint64_t chain_pos;   // byte offset of the chain words
};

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
// Builds .gnu.hash and renumbers the hashed symbols into bucket order.
bool elf_link_build_gnu_hash(quib* output, quib* holder, quib_link_context* link, elf_link_table* table,
                             uint64_t count);

// Link-table walks of the sizing.
bool elf_link_collect_sysv_hash(quib_link_sym* entry, void* state);
bool elf_link_collect_bloom_hash(quib_link_sym* entry, void* state);  // state: elf_gnu_hash_state
bool elf_link_fill_bloom_hash_entry(quib_link_sym* entry, void* state);
bool elf_link_renumber_global_dynsym(quib_link_sym* entry, void* counter);  // counter: uint64_t
