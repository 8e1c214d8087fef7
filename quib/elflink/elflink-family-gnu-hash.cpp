// The .gnu.hash family: the GNU hash table of .dynsym, made in the holder when
// the link asks for it and the target has no other form, built whole once
// .dynsym is numbered (its bloom filter, buckets and chains, the hashed
// symbols renumbered into bucket order), and written into the output.
#include <string>
#include <vector>

#include "quib/core/link-context.h"
#include "quib/core/memory.h"
#include "quib/core/quib.h"
#include "quib/core/section.h"
#include "quib/elf/elf-strtab.h"
#include "quib/elflink/elflink-dynsym.h"
#include "quib/elflink/elflink-families.h"

namespace {

bool hash_symbol(const elf_backend_hooks* bed, elf_link_sym* entry) {
  return (bed->hash_symbol ? bed->hash_symbol : elf_link_symbol_in_hash_section)(entry);
}

}  // namespace

// ---- bloom filter geometry ----

elf_gnu_hash_shape elf_link_gnu_hash_shape(uint64_t hashed, uint32_t word_bits) {
  elf_gnu_hash_shape shape{};
  uint32_t length = 0;
  for (uint64_t n = hashed; n; n >>= 1) length++;  // floor(log2(n)) + 1
  if (length < 3)
    length = 5;
  else if ((hashed >> (length - 2)) & 1)
    length += 3;
  else
    length += 2;
  if (word_bits == 64) {
    if (length == 5) length = 6;
    shape.shift1 = 6;
  } else {
    shape.shift1 = 5;
  }
  shape.mask = (uint32_t{1} << shape.shift1) - 1;
  shape.shift2 = length;
  shape.filter_bits = uint64_t{1} << length;
  shape.bloom_words = uint64_t{1} << (length - shape.shift1);
  return shape;
}

// ---- hash-value collection walks ----

bool elf_link_collect_bloom_hash(quib_link_sym* base, void* data) {
  auto* entry = static_cast<elf_link_sym*>(base);
  auto* state = static_cast<elf_gnu_hash_state*>(data);
  if (entry->dynsym_index == -1) return true;
  if (!hash_symbol(state->bed, entry)) return true;
  std::string buffer;
  uint32_t hash = elf_djb_hash(elf_link_hashed_name(entry, buffer));
  state->hash_codes.push_back(hash);
  uint64_t index = static_cast<uint64_t>(entry->dynsym_index);
  if (index >= state->hash_of_index.size()) {
    quib_assert(false);
    state->error = true;
    return false;
  }
  state->hash_of_index[index] = hash;
  state->hashed++;
  if (state->min_dynindx == -1 || static_cast<int64_t>(index) < state->min_dynindx)
    state->min_dynindx = static_cast<int64_t>(index);
  return true;
}

bool elf_link_fill_bloom_hash_entry(quib_link_sym* base, void* data) {
  auto* entry = static_cast<elf_link_sym*>(base);
  auto* state = static_cast<elf_gnu_hash_state*>(data);
  if (entry->dynsym_index == -1) return true;
  if (!hash_symbol(state->bed, entry)) {
    if (entry->dynsym_index >= state->min_dynindx) entry->dynsym_index = static_cast<int32_t>(state->local_indx++);
    return true;
  }
  uint32_t hash = state->hash_of_index[static_cast<uint64_t>(entry->dynsym_index)];
  uint64_t bucket = hash % state->bucket_count;
  const elf_gnu_hash_shape& shape = state->shape;
  uint64_t word = (hash >> shape.shift1) & ((shape.filter_bits >> shape.shift1) - 1);
  uint64_t bits = (uint64_t{1} << (hash & shape.mask)) | (uint64_t{1} << ((hash >> shape.shift2) & shape.mask));
  state->bloom[word] |= bits;
  uint32_t chain = hash & ~uint32_t{1};
  if (state->counts[bucket] == 1) chain |= 1;  // the bucket's last symbol
  uint64_t chain_at = state->chain_pos + (state->indexes[bucket] - state->symindx) * 4;
  if (chain_at + 4 > state->section->size) {
    quib_assert(false);
    state->error = true;
    return false;
  }
  state->output->target->data_put_32(chain, state->section->contents + chain_at);
  state->counts[bucket]--;
  entry->dynsym_index = static_cast<int32_t>(state->indexes[bucket]++);
  return true;
}

// ---- which symbols ----

bool elf_link_symbol_in_hash_section(elf_link_sym* entry) {
  if (entry->forced_local) return false;
  if (entry->state == QUIB_LINK_UNDEFINED || entry->state == QUIB_LINK_UNDEFWEAK) return false;
  if ((entry->state == QUIB_LINK_DEFINED || entry->state == QUIB_LINK_DEFWEAK) &&
      (!entry->section || !entry->section->output_section))
    return false;
  return true;
}

// ---- the .gnu.hash section ----

bool elf_link_build_gnu_hash(quib* output, quib* holder, quib_link_context* link, elf_link_table* table,
                             uint64_t count) {
  const elf_backend_hooks* bed = elf_backend_of(output);
  elf_gnu_hash_state state{};
  state.output = output;
  state.bed = bed;
  state.min_dynindx = -1;
  state.hash_of_index.resize(count);
  quib_link_table_walk(table, elf_link_collect_bloom_hash, &state);
  if (state.error) return false;
  state.bucket_count = elf_link_sysv_bucket_count(link, state.hash_codes.data(), state.hash_codes.size(), true);
  if (state.bucket_count == 0) return false;
  quib_section* s = table->sections.gnu_hash;
  if (!s) {
    quib_assert(false);
    return false;
  }
  state.section = s;
  const uint32_t word_bytes = bed->class_table->arch_size / 8;
  if (state.hashed == 0) {
    quib_assert(state.min_dynindx == -1);
    s->size = 5 * 4 + word_bytes;
    s->contents = static_cast<uint8_t*>(quib_pool_zalloc(holder, s->size));
    if (!s->contents) return false;
    // One empty bucket; the hashed part starts after the last dynamic symbol,
    // so that no symbol is said to be hashed (readers check each index
    // from symindx on against the chains).
    output->target->data_put_32(1, s->contents);
    output->target->data_put_32(count ? static_cast<uint32_t>(count) : 1, s->contents + 4);
    output->target->data_put_32(1, s->contents + 8);   // one bloom word
    output->target->data_put_32(0, s->contents + 12);  // shift2
    return true;
  }
  quib_assert(state.min_dynindx != -1);
  state.shape = elf_link_gnu_hash_shape(state.hashed, bed->class_table->arch_size);
  state.symindx = count - state.hashed;
  state.counts.assign(state.bucket_count, 0);
  state.indexes.assign(state.bucket_count, 0);
  for (uint32_t h : state.hash_codes) state.counts[h % state.bucket_count]++;
  uint64_t next = state.symindx;
  for (uint64_t b = 0; b < state.bucket_count; b++)
    if (state.counts[b]) {
      state.indexes[b] = next;
      next += state.counts[b];
    }
  quib_assert(next == count);
  if (next != count) return false;

  const uint64_t bloom_bytes = state.shape.filter_bits / 8;
  s->size = 4 * (4 + state.bucket_count + state.hashed) + bloom_bytes;
  if (bed->alt_hash_record) s->size += 4 * state.hashed;
  s->contents = static_cast<uint8_t*>(quib_pool_zalloc(holder, s->size));
  if (!s->contents) return false;
  uint8_t* p = s->contents;
  output->target->data_put_32(state.bucket_count, p);
  output->target->data_put_32(state.symindx, p + 4);
  output->target->data_put_32(state.shape.bloom_words, p + 8);
  output->target->data_put_32(state.shape.shift2, p + 12);
  uint8_t* buckets = p + 16 + bloom_bytes;
  for (uint64_t b = 0; b < state.bucket_count; b++)
    output->target->data_put_32(state.counts[b] ? state.indexes[b] : 0, buckets + 4 * b);
  state.chain_pos = 16 + bloom_bytes + 4 * state.bucket_count;
  state.bloom.assign(state.shape.bloom_words, 0);
  state.local_indx = static_cast<uint64_t>(state.min_dynindx);
  quib_link_table_walk(table, elf_link_fill_bloom_hash_entry, &state);
  if (state.error) return false;
  for (uint64_t i = 0; i < state.shape.bloom_words; i++) {
    uint8_t* at = p + 16 + i * word_bytes;
    switch (word_bytes * 8) {
      case 8:
        *at = static_cast<uint8_t>(state.bloom[i]);
        break;
      case 16:
        output->target->data_put_16(state.bloom[i], at);
        break;
      case 32:
        output->target->data_put_32(state.bloom[i], at);
        break;
      case 64:
        output->target->data_put_64(state.bloom[i], at);
        break;
      default:
        quib_abort("elf_link_build_gnu_hash");
    }
  }
  return true;
}

namespace {

bool create(quib* holder, quib_link_context* link, elf_link_table* table) {
  const elf_holder_style style = elf_link_holder_style(holder, link);
  if (!(link->hash_style & 2) || style.bed->alt_hash_record) return true;
  quib_section* gnu_hash = elf_link_add_holder_section(holder, ".gnu.hash", style.read_only, style.align_power);
  if (!gnu_hash) return false;
  elf_section_data(gnu_hash)->own_hdr.sh_entsize = style.bed->class_table->elf_class == ELFCLASS32 ? 4 : 0;
  table->sections.gnu_hash = gnu_hash;
  return true;
}

bool size(elf_family_sizing* sizing) {
  return !(sizing->link->hash_style & 2) ||
         elf_link_build_gnu_hash(sizing->output, sizing->holder, sizing->link, sizing->table, sizing->dynsym_count);
}

bool write(elf_family_pass* pass) {
  return elf_link_write_linker_section(pass->output, pass->table->sections.gnu_hash);
}

}  // namespace

constinit const elf_section_family elf_family_gnu_hash = {
    .name = "gnu-hash",
    .create = create,
    .size = size,
    .write = write,
};
