// The .gnu.hash family: the GNU hash table of .dynsym, made in the holder when
// the link asks for it and the target has no other form; the bucket order it
// asks of the numbering (the hashed symbols last, by bucket), the table built
// whole from the numbered .dynsym (its bloom filter, buckets and chains), and
// written into the output.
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

// ---- the order of the hashed entries ----

bool elf_link_gnu_hash_order(quib* output, quib_link_context* link, elf_dynsym_state* state,
                             std::vector<uint32_t>& new_index) {
  const elf_backend_hooks* bed = elf_backend_of(output);
  const uint64_t count = state->entries.size();
  state->gnu_hash.assign(count, 0);
  std::vector<uint32_t> codes;
  std::vector<bool> hashed(count, false);
  std::string buffer;
  int64_t first_hashed = -1;
  for (uint64_t i = 0; i < count; i++) {
    elf_link_sym* entry = state->entries[i];
    if (!entry || !hash_symbol(bed, entry)) continue;
    uint32_t hash = elf_djb_hash(elf_link_hashed_name(entry, buffer));
    codes.push_back(hash);
    state->gnu_hash[i] = hash;
    hashed[i] = true;
    if (first_hashed == -1) first_hashed = static_cast<int64_t>(i);
  }
  state->gnu_hashed = codes.size();
  state->gnu_buckets = elf_link_sysv_bucket_count(link, codes.data(), codes.size(), true);
  if (state->gnu_buckets == 0) return false;
  if (codes.empty()) return true;
  // The hashed entries take the last indexes, bucket after bucket, each
  // bucket's in the order they were numbered; the entries after the first
  // hashed one that .gnu.hash does not hold move up before them.
  const uint64_t buckets = state->gnu_buckets;
  state->gnu_symindx = count - codes.size();
  std::vector<uint64_t> next(buckets, 0), filled(buckets, 0);
  for (uint32_t h : codes) filled[h % buckets]++;
  uint64_t at = state->gnu_symindx;
  for (uint64_t b = 0; b < buckets; b++) {
    next[b] = at;
    at += filled[b];
  }
  quib_assert(at == count);
  if (at != count) return false;
  new_index.resize(count);
  uint64_t unhashed = static_cast<uint64_t>(first_hashed);
  for (uint64_t i = 0; i < count; i++) {
    if (hashed[i])
      new_index[i] = static_cast<uint32_t>(next[state->gnu_hash[i] % buckets]++);
    else if (state->entries[i] && static_cast<int64_t>(i) > first_hashed)
      new_index[i] = static_cast<uint32_t>(unhashed++);
    else
      new_index[i] = static_cast<uint32_t>(i);
  }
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

bool elf_link_build_gnu_hash(quib* output, quib* holder, elf_link_table* table, const elf_dynsym_state& state) {
  const elf_backend_hooks* bed = elf_backend_of(output);
  const uint64_t count = state.entries.size();
  quib_section* s = table->sections.gnu_hash;
  if (!s) {
    return quib_invariant_failed();
  }
  const uint32_t word_bytes = bed->class_table->arch_size / 8;
  if (state.gnu_hashed == 0) {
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
  const elf_gnu_hash_shape shape = elf_link_gnu_hash_shape(state.gnu_hashed, bed->class_table->arch_size);
  const uint64_t buckets = state.gnu_buckets, symindx = state.gnu_symindx;
  const uint64_t bloom_bytes = shape.filter_bits / 8;
  s->size = 4 * (4 + buckets + state.gnu_hashed) + bloom_bytes;
  if (bed->alt_hash_record) s->size += 4 * state.gnu_hashed;
  s->contents = static_cast<uint8_t*>(quib_pool_zalloc(holder, s->size));
  if (!s->contents) return false;
  uint8_t* p = s->contents;
  output->target->data_put_32(buckets, p);
  output->target->data_put_32(symindx, p + 4);
  output->target->data_put_32(shape.bloom_words, p + 8);
  output->target->data_put_32(shape.shift2, p + 12);
  // The hashed entries stand bucket after bucket from symindx on: a bucket
  // names its first, and a chain word's bit 0 marks its bucket's last.
  uint8_t* bucket_words = p + 16 + bloom_bytes;
  uint8_t* chains = bucket_words + 4 * buckets;
  std::vector<uint64_t> bloom(shape.bloom_words, 0);
  for (uint64_t i = symindx; i < count; i++) {
    uint32_t hash = state.gnu_hash[i];
    uint64_t bucket = hash % buckets;
    if (i == symindx || state.gnu_hash[i - 1] % buckets != bucket)
      output->target->data_put_32(i, bucket_words + 4 * bucket);
    uint64_t word = (hash >> shape.shift1) & ((shape.filter_bits >> shape.shift1) - 1);
    bloom[word] |= (uint64_t{1} << (hash & shape.mask)) | (uint64_t{1} << ((hash >> shape.shift2) & shape.mask));
    uint32_t chain = hash & ~uint32_t{1};
    if (i + 1 == count || state.gnu_hash[i + 1] % buckets != bucket) chain |= 1;
    output->target->data_put_32(chain, chains + 4 * (i - symindx));
  }
  for (uint64_t i = 0; i < shape.bloom_words; i++) {
    uint8_t* at = p + 16 + i * word_bytes;
    switch (word_bytes * 8) {
      case 8:
        *at = static_cast<uint8_t>(bloom[i]);
        break;
      case 16:
        output->target->data_put_16(bloom[i], at);
        break;
      case 32:
        output->target->data_put_32(bloom[i], at);
        break;
      case 64:
        output->target->data_put_64(bloom[i], at);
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

// Built whole from the numbered .dynsym, which has the hashed entries in bucket order.
bool size(elf_family_sizing* sizing) {
  const elf_dynsym_state* state = elf_link_dynsym_state(sizing->table);
  return !(sizing->link->hash_style & 2) ||
         (state && elf_link_build_gnu_hash(sizing->output, sizing->holder, sizing->table, *state));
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
