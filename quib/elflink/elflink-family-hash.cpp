// The .hash family: the SysV hash table of .dynsym, made in the holder when
// the link asks for it, sized with its header once .dynsym is numbered (each
// entry's hash value kept by its index), and at the end its buckets and
// chains written from the entries the final link finished.
#include <string>
#include <vector>

#include "quib/core/link-context.h"
#include "quib/core/memory.h"
#include "quib/core/quib.h"
#include "quib/core/section.h"
#include "quib/elf/elf-strtab.h"
#include "quib/elflink/elflink-dynsym.h"
#include "quib/elflink/elflink-families.h"
#include "quib/elflink/elflink-relocs.h"

namespace {

// A zero sh_entsize falls back to the class table's hash entry size.
uint32_t word_width(quib* output, const quib_section* hash) {
  uint32_t width = elf_section_data(hash)->own_hdr.sh_entsize;
  return width ? width : elf_backend_of(output)->class_table->hash_entry_size;
}

// Stores a value of width 1, 2, 4 or 8 bytes in target byte order; any other width aborts.
void put_word(quib* output, uint32_t width, uint64_t value, uint8_t* at) {
  switch (width) {
    case 1:
      *at = static_cast<uint8_t>(value);
      break;
    case 2:
      output->target->data_put_16(value, at);
      break;
    case 4:
      output->target->data_put_32(value, at);
      break;
    case 8:
      output->target->data_put_64(value, at);
      break;
    default:
      quib_abort("quib_elf_size_dynsym_hash_dynstr");
  }
}

// Reads back a word written by put_word, with the same widths.
uint64_t get_word(quib* output, uint32_t width, const uint8_t* at) {
  switch (width) {
    case 1:
      return *at;
    case 2:
      return output->target->data_get_u16(at);
    case 4:
      return output->target->data_get_u32(at);
    case 8:
      return output->target->data_get_u64(at);
    default:
      quib_abort("elf_link_output_extsym");
  }
}

bool create(quib* holder, quib_link_context* link, elf_link_table* table) {
  if (!(link->hash_style & 1)) return true;
  const elf_holder_style style = elf_link_holder_style(holder, link);
  quib_section* hash = elf_link_add_holder_section(holder, ".hash", style.read_only, style.align_power);
  if (!hash) return false;
  // The entry size is recorded here so that word_width finds it later in sizing and writing.
  elf_section_data(hash)->own_hdr.sh_entsize = style.bed->class_table->hash_entry_size;
  table->sections.hash = hash;
  return true;
}

// The hash value of every numbered link-table entry, the bucket count and
// the header.
bool size_sysv_hash(elf_family_sizing* sizing, elf_dynsym_state* state) {
  quib* output = sizing->output;
  const uint64_t count = sizing->dynsym_count;
  // Hash values are kept by entry index so that writing can look them up by index. Null entries
  // keep 0 and take no part in choosing the bucket count.
  state->sysv_hash.assign(state->entries.size(), 0);
  std::vector<uint32_t> codes;
  codes.reserve(count);
  std::string buffer;
  for (uint64_t i = 0; i < state->entries.size(); i++) {
    if (const elf_link_sym* entry = state->entries[i]) {
      uint32_t hash = elf_sysv_hash(elf_link_hashed_name(entry, buffer));
      codes.push_back(hash);
      state->sysv_hash[i] = hash;
    }
  }
  uint64_t buckets = elf_link_sysv_bucket_count(sizing->link, codes.data(), codes.size(), false);
  // A zero bucket count is a failure only when there are symbols to hash.
  if (buckets == 0 && count != 0) return false;
  quib_section* s = sizing->table->sections.hash;
  if (!s) {
    return quib_invariant_failed();
  }
  uint32_t width = word_width(output, s);
  // The layout is the bucket count, then the chain count, then the buckets, then one chain word
  // per symbol. For example, width 4 with 3 buckets and 10 symbols gives 4 * (2 + 3 + 10) = 60
  // bytes.
  s->size = uint64_t{width} * (2 + buckets + count);
  // Zeroed contents make every bucket and chain start at 0, which ends a chain.
  s->contents = static_cast<uint8_t*>(quib_pool_zalloc(sizing->holder, s->size));
  if (!s->contents) return false;
  put_word(output, width, buckets, s->contents);
  put_word(output, width, count, s->contents + width);
  state->sysv_buckets = buckets;
  return true;
}

bool size(elf_family_sizing* sizing) {
  elf_dynsym_state* state = elf_link_dynsym_state(sizing->table);
  // When .hash is not asked for, sizing does nothing and succeeds.
  return !(sizing->link->hash_style & 1) || (state && size_sysv_hash(sizing, state));
}

// Each finished entry goes to the head of its bucket's chain, in the order
// the final link finished them.
bool fill_buckets_and_chains(quib* output, quib_section* hash, const elf_dynsym_state& state) {
  const uint32_t width = word_width(output, hash);
  const uint64_t n = state.sysv_buckets;
  // Each index is pushed onto its bucket's head: its chain word takes the old head, then the
  // bucket takes the index. For example, 5 then 9 in one bucket leave bucket = 9, chain[9] = 5,
  // chain[5] = 0.
  for (uint32_t index : state.finish_order) {
    uint64_t head_at = (state.sysv_hash[index] % n + 2) * width, chain_at = (n + 2 + uint64_t{index}) * width;
    if (chain_at + width > hash->size || head_at + width > hash->size) {
      return quib_invariant_failed();
    }
    put_word(output, width, get_word(output, width, hash->contents + head_at), hash->contents + chain_at);
    put_word(output, width, index, hash->contents + head_at);
  }
  return true;
}

bool write(elf_family_pass* pass) {
  quib_section* hash = pass->table->sections.hash;
  const elf_dynsym_state* state = elf_link_dynsym_state(pass->table);
  // Buckets are filled only when dynamic sections exist and a bucket count was kept; otherwise the
  // section is written as sized.
  if (pass->table->dynamic_sections_created && hash && hash->contents && state && state->sysv_buckets &&
      !fill_buckets_and_chains(pass->output, hash, *state))
    return false;
  return elf_link_write_linker_section(pass->output, hash);
}

}  // namespace

constinit const elf_section_family elf_family_hash = {
    .name = "hash",
    .create = create,
    .size = size,
    .write = write,
};
