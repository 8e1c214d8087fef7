// .dynsym and its hash tables before allocation: final dynamic indexes, the
// sizes of .gnu.version and .dynsym, the System V .hash header and its bucket
// count, the whole .gnu.hash section, the finalised .dynstr with every index
// held elsewhere turned into an offset; and the combreloc sort of .rela.dyn.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

#include "quib/core/arch.h"
#include "quib/core/link-context.h"
#include "quib/core/memory.h"
#include "quib/core/messages.h"
#include "quib/core/quib.h"
#include "quib/core/section.h"
#include "quib/elf/elf-strtab.h"
#include "quib/elf/elfcode.h"
#include "quib/elf/elf-dynamic-tags.h"
#include "quib/elflink/elflink-dynamic.h"
#include "quib/elflink/elflink-dynsym.h"
#include "quib/elflink/elflink-families.h"
#include "quib/elflink/elflink-relocs.h"
#include "quib/link/linker.h"

namespace {

constexpr uint32_t RELOC_CLASS_PLT = 4;


bool omit_section_dynsym(quib* output, quib_link_context* link, quib_section* section) {
  const elf_backend_hooks* bed = elf_backend_of(output);
  return (bed->omit_section_dynsym ? bed->omit_section_dynsym : elf_link_omit_section_dynsym_default)(output, link,
                                                                                                    section);
}

bool hash_symbol(const elf_backend_hooks* bed, elf_link_sym* entry) {
  return (bed->hash_symbol ? bed->hash_symbol : elf_link_symbol_in_hash_section)(entry);
}

uint32_t section_type(const quib_section* section) {
  return section->format_data ? elf_section_data(section)->own_hdr.sh_type : SHT_NULL;
}

// The name a hash value is computed from: a versioned name up to its first '@'.
const char* hashed_name(const elf_link_sym* entry, std::string& buffer) {
  const char* name = entry->string;
  if (entry->version_state != ELF_VERSION_VERSIONED && entry->version_state != ELF_VERSION_HIDDEN) return name;
  const char* at = strchr(name, '@');
  if (!at) return name;
  buffer.assign(name, static_cast<size_t>(at - name));
  return buffer.c_str();
}

// The System V hash value stands in the entry's alias field from here on
// (the final link reads it back when it chains the entry into .hash).
void store_sysv_hash(quib_link_table* table, elf_link_sym* entry, uint32_t hash) {
  elf_link_extra_for(table, entry)->alias = reinterpret_cast<elf_link_sym*>(static_cast<uintptr_t>(hash));
}

struct sysv_walk {
  quib_link_table* table;
  std::vector<uint32_t>* codes;
  std::string buffer;
};

bool renumber_global_walk(quib_link_sym* base, void* counter) {
  return elf_link_renumber_global_dynsym(base, counter);
}

void put_word(quib* output, uint32_t width, uint64_t value, uint8_t* at) {
  switch (width) {
    case 1: *at = static_cast<uint8_t>(value); break;
    case 2: output->target->data_put_16(value, at); break;
    case 4: output->target->data_put_32(value, at); break;
    case 8: output->target->data_put_64(value, at); break;
    default: quib_abort("quib_elf_size_dynsym_hash_dynstr");
  }
}

bool rewrite_dynamic_strings(quib* output, elf_link_table* table) {
  quib_section* dyn = table->sections.dynamic;
  if (!dyn) {
    quib_assert(false);
    return false;
  }
  const elf_class_table* ct = elf_backend_of(output)->class_table;
  for (uint64_t at = 0; dyn->contents && at + ct->dyn_size <= dyn->size; at += ct->dyn_size) {
    elf_idyn e;
    ct->dyn_in(output, dyn->contents + at, &e);
    switch (e.d_tag) {
      case DT_STRSZ: e.d_val = elf_strtab_size(table->dynstr); break;
      case DT_NEEDED:
      case DT_SONAME:
      case DT_RPATH:
      case DT_RUNPATH:
      case DT_FILTER:
      case DT_AUXILIARY:
      case DT_AUDIT:
      case DT_DEPAUDIT: e.d_val = elf_strtab_offset(table->dynstr, static_cast<int64_t>(e.d_val)); break;
      default: continue;
    }
    ct->dyn_out(output, &e, dyn->contents + at);
  }
  return true;
}

// Local dynamic symbols, global ones, and the names inside the version sections.
void rewrite_other_strings(quib* output, elf_link_table* table) {
  for (elf_local_dynsym* p = table->local_dynsyms; p; p = p->next)
    p->dynstr_offset = elf_strtab_offset(table->dynstr, static_cast<int64_t>(p->dynstr_offset));
  quib_link_table_walk(table, elf_link_update_dynsym_names, table->dynstr);

  elf_file_data* d = elf_data(output);
  if (quib_section* s = table->sections.verdef; s && d->verdef_count && s->contents) {
    // Only definitions with their own auxiliary record (vd_aux 20) hold a
    // name here; the default-version definition shares the base's.
    uint8_t* p = s->contents;
    uint8_t* end = s->contents + s->size;
    while (p + ELF_VERDEF_SIZE <= end) {
      elf_iverdef def{};
      elf_swap_in_verdef(output, p, &def);
      if (def.vd_aux == ELF_VERDEF_SIZE && p + ELF_VERDEF_SIZE + ELF_VERDAUX_SIZE <= end) {
        uint8_t* aux_at = p + ELF_VERDEF_SIZE;
        for (uint32_t i = 0; i < def.vd_cnt && aux_at + ELF_VERDAUX_SIZE <= end; i++) {
          elf_iverdaux aux{};
          elf_swap_in_verdaux(output, aux_at, &aux);
          aux.vda_name = static_cast<uint32_t>(elf_strtab_offset(table->dynstr, aux.vda_name));
          elf_swap_out_verdaux(output, &aux, aux_at);
          if (aux.vda_next == 0) break;
          aux_at += aux.vda_next;
        }
      }
      if (def.vd_next == 0) break;
      p += def.vd_next;
    }
  }
  if (quib_section* s = table->sections.verneed; s && d->verref_count && s->contents) {
    uint8_t* p = s->contents;
    uint8_t* end = s->contents + s->size;
    while (p + ELF_VERNEED_SIZE <= end) {
      elf_iverneed need{};
      elf_swap_in_verneed(output, p, &need);
      need.vn_file = static_cast<uint32_t>(elf_strtab_offset(table->dynstr, need.vn_file));
      elf_swap_out_verneed(output, &need, p);
      uint8_t* aux_at = p + need.vn_aux;
      for (uint32_t i = 0; i < need.vn_cnt && aux_at + ELF_VERNAUX_SIZE <= end; i++) {
        elf_ivernaux aux{};
        elf_swap_in_vernaux(output, aux_at, &aux);
        aux.vna_name = static_cast<uint32_t>(elf_strtab_offset(table->dynstr, aux.vna_name));
        elf_swap_out_vernaux(output, &aux, aux_at);
        if (aux.vna_next == 0) break;
        aux_at += aux.vna_next;
      }
      if (need.vn_next == 0) break;
      p += need.vn_next;
    }
  }
}

}  // namespace

bool elf_link_size_versym(elf_family_sizing* sizing) {
  quib* holder = sizing->holder;
  quib_link_context* link = sizing->link;
  const uint64_t count = sizing->dynsym_count;
  quib_section* s = sizing->table->sections.versym;
  if (!s) {
    quib_assert(false);
    return false;
  }
  if (s->flags & QUIB_SEC_EXCLUDE) return true;
  s->size = 2 * count;
  s->contents = static_cast<uint8_t*>(quib_pool_zalloc(holder, s->size));
  if (!s->contents) return false;
  return elf_link_add_dynamic_entry(link, DT_VERSYM, 0);
}

bool elf_link_size_sysv_hash(elf_family_sizing* sizing) {
  quib* output = sizing->output;
  quib* holder = sizing->holder;
  quib_link_context* link = sizing->link;
  elf_link_table* table = sizing->table;
  const uint64_t count = sizing->dynsym_count;
  std::vector<uint32_t> codes;
  codes.reserve(count);
  sysv_walk walk{table, &codes, {}};
  quib_link_table_walk(table, elf_link_collect_sysv_hash, &walk);
  uint64_t buckets = elf_link_sysv_bucket_count(link, codes.data(), codes.size(), false);
  if (buckets == 0 && count != 0) return false;
  quib_section* s = table->sections.hash;
  if (!s) {
    quib_assert(false);
    return false;
  }
  uint32_t width = elf_section_data(s)->own_hdr.sh_entsize;
  if (width == 0) width = elf_backend_of(output)->class_table->hash_entry_size;
  s->size = uint64_t{width} * (2 + buckets + count);
  s->contents = static_cast<uint8_t*>(quib_pool_zalloc(holder, s->size));
  if (!s->contents) return false;
  put_word(output, width, buckets, s->contents);
  put_word(output, width, count, s->contents + width);
  table->hash_bucket_count = buckets;
  return true;
}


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

bool elf_link_collect_sysv_hash(quib_link_sym* base, void* data) {
  auto* entry = static_cast<elf_link_sym*>(base);
  auto* walk = static_cast<sysv_walk*>(data);
  if (entry->dynsym_index == -1) return true;
  uint32_t hash = elf_sysv_hash(hashed_name(entry, walk->buffer));
  walk->codes->push_back(hash);
  store_sysv_hash(walk->table, entry, hash);
  return true;
}

bool elf_link_collect_bloom_hash(quib_link_sym* base, void* data) {
  auto* entry = static_cast<elf_link_sym*>(base);
  auto* state = static_cast<elf_gnu_hash_state*>(data);
  if (entry->dynsym_index == -1) return true;
  if (!hash_symbol(state->bed, entry)) return true;
  std::string buffer;
  uint32_t hash = elf_djb_hash(hashed_name(entry, buffer));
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

bool elf_link_renumber_global_dynsym(quib_link_sym* base, void* counter) {
  auto* entry = static_cast<elf_link_sym*>(base);
  auto* count = static_cast<uint64_t*>(counter);
  if (!entry->forced_local && entry->dynsym_index != -1) entry->dynsym_index = static_cast<int32_t>(++*count);
  return true;
}

// ---- which symbols and sections ----

bool elf_link_symbol_in_hash_section(elf_link_sym* entry) {
  if (entry->forced_local) return false;
  if (entry->state == QUIB_LINK_UNDEFINED || entry->state == QUIB_LINK_UNDEFWEAK) return false;
  if ((entry->state == QUIB_LINK_DEFINED || entry->state == QUIB_LINK_DEFWEAK) &&
      (!entry->section || !entry->section->output_section))
    return false;
  return true;
}

bool elf_link_omit_section_dynsym_default(quib*, quib_link_context* link, quib_section* section) {
  uint32_t type = section_type(section);
  if (type != SHT_PROGBITS && type != SHT_NOBITS && type != SHT_NULL) return true;
  elf_link_table* table = elf_link_table_of(link);
  if (!table) return false;
  if (table->text_index_section) return section != table->text_index_section && section != table->data_index_section;
  if (!table->dynobj) return false;
  quib_section* own = quib_section_linker_created(table->dynobj, section->name);
  return own && own->output_section == section;
}

void elf_link_choose_text_index_section(quib* output, quib_link_context* link) {
  elf_link_table* table = elf_link_table_of(link);
  if (!table) return;
  quib_section* tls = nullptr;
  for (quib_section* s = output->first_section; s; s = s->next) {
    if ((s->flags & (QUIB_SEC_EXCLUDE | QUIB_SEC_ALLOC)) != QUIB_SEC_ALLOC || omit_section_dynsym(output, link, s))
      continue;
    if (s->flags & QUIB_SEC_THREAD_LOCAL) {
      tls = s;
      continue;
    }
    table->text_index_section = s;
    return;
  }
  table->text_index_section = tls;
}

void elf_link_choose_index_sections(quib* output, quib_link_context* link) {
  elf_link_table* table = elf_link_table_of(link);
  if (!table) return;
  auto choose = [&](uint32_t want_readonly) {
    quib_section* tls = nullptr;
    for (quib_section* s = output->first_section; s; s = s->next) {
      if ((s->flags & (QUIB_SEC_EXCLUDE | QUIB_SEC_ALLOC | QUIB_SEC_READONLY)) != (QUIB_SEC_ALLOC | want_readonly) ||
          omit_section_dynsym(output, link, s))
        continue;
      if (s->flags & QUIB_SEC_THREAD_LOCAL) {
        tls = s;
        continue;
      }
      return s;
    }
    return tls;
  };
  table->data_index_section = choose(0);
  quib_section* text = choose(QUIB_SEC_READONLY);
  table->text_index_section = text ? text : table->data_index_section;
}

// ---- numbering ----

uint64_t elf_link_renumber_dynsyms(quib* output, quib_link_context* link, uint64_t* section_symbol_count) {
  elf_link_table* table = elf_link_table_of(link);
  uint64_t count = 0;
  if (table && quib_link_pic(link)) {
    for (quib_section* s = output->first_section; s; s = s->next) {
      bool wanted = (s->flags & (QUIB_SEC_EXCLUDE | QUIB_SEC_ALLOC)) == QUIB_SEC_ALLOC && table->dynamic_relocs &&
                    !omit_section_dynsym(output, link, s);
      if (wanted) count++;
      // The indexes themselves are stored only when the caller asks for the section count.
      if (section_symbol_count && s->format_data)
        elf_section_data(s)->dynamic_index = wanted ? static_cast<int32_t>(count) : 0;
    }
  }
  if (section_symbol_count) *section_symbol_count = count;
  if (!table) return count + 1;
  quib_link_table_walk(table, elf_link_renumber_local_dynsym, &count);
  for (elf_local_dynsym* p = table->local_dynsyms; p; p = p->next) p->dynamic_index = static_cast<int64_t>(++count);
  table->local_dynsym_count = count;
  quib_link_table_walk(table, renumber_global_walk, &count);
  table->dynsym_count = count + 1;
  return count + 1;
}

// ---- bucket counts ----

uint64_t elf_link_sysv_bucket_count(quib_link_context* link, const uint32_t* codes, uint64_t count, bool gnu) {
  static constexpr uint64_t sizes[] = {1,   3,    17,   37,   67,   97,    131,   197,
                                       263, 521,  1031, 2053, 4099, 8209, 16411, 32771};
  if (!link->optimize) {
    uint64_t best = 1;
    for (uint64_t s : sizes) {
      if (s > count) break;
      best = s;
    }
    if (gnu && best == 1) best = 2;
    return best;
  }
  elf_link_table* table = elf_link_table_of(link);
  const uint64_t entry_size = link->output ? elf_backend_of(link->output)->class_table->hash_entry_size : 4;
  uint64_t dynsym_count = table ? table->dynsym_count : count;
  std::vector<uint64_t> counters;
  counters.resize(2 * count + 1);
  uint64_t minsize = std::max<uint64_t>(count / 4, 1);
  if (gnu && minsize < 2) minsize = 2;
  uint64_t best = 2 * count;
  if (gnu && best % 32 == 0) best++;
  uint64_t best_cost = ~uint64_t{0};
  uint32_t no_improvement = 0;
  for (uint64_t s = minsize; s < 2 * count; s++) {
    if (gnu && s % 32 == 0) continue;
    std::fill(counters.begin(), counters.begin() + static_cast<std::ptrdiff_t>(s), 0);
    for (uint64_t i = 0; i < count; i++) counters[codes[i] % s]++;
    uint64_t cost = (dynsym_count + 2) * entry_size;
    for (uint64_t i = 0; i < s; i++) cost += counters[i] * counters[i];
    uint64_t f = s / (4096 / entry_size) + 1;
    cost *= f * f;
    if (cost < best_cost) {
      best_cost = cost;
      best = s;
      no_improvement = 0;
    } else if (no_improvement++ >= 100) {
      break;
    }
  }
  return best;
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
    output->target->data_put_32(1, s->contents + 8);  // one bloom word
    output->target->data_put_32(0, s->contents + 12); // shift2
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
      case 8: *at = static_cast<uint8_t>(state.bloom[i]); break;
      case 16: output->target->data_put_16(state.bloom[i], at); break;
      case 32: output->target->data_put_32(state.bloom[i], at); break;
      case 64: output->target->data_put_64(state.bloom[i], at); break;
      default: quib_abort("elf_link_build_gnu_hash");
    }
  }
  return true;
}

// ---- the sizing step ----

bool quib_elf_size_dynsym_hash_dynstr(quib* output, quib_link_context* link) {
  elf_link_table* table = elf_link_table_of(link);
  if (!table) return true;
  const elf_backend_hooks* bed = elf_backend_of(output);
  (bed->init_index_section ? bed->init_index_section : elf_link_choose_text_index_section)(output, link);
  if (!table->dynamic_sections_created && !bed->flags.dynsyms_always_renumbered) return true;
  uint64_t section_symbols = 0;
  uint64_t count = elf_link_renumber_dynsyms(output, link, &section_symbols);
  if (!table->dynamic_sections_created) return true;
  quib* holder = table->dynobj;
  if (!holder || !table->dynstr) {
    quib_assert(false);
    return false;
  }
  table->hash_bucket_count = 0;
  elf_family_sizing sizing{output, link, table, holder, count};
  return elf_link_size_family_sections(&sizing);
}

bool elf_link_size_dynsym_and_strings(elf_family_sizing* sizing) {
  quib* output = sizing->output;
  quib_link_context* link = sizing->link;
  elf_link_table* table = sizing->table;
  quib_section* dynsym = table->sections.dynsym;
  if (!dynsym) {
    quib_assert(false);
    return false;
  }
  dynsym->size = sizing->dynsym_count * elf_backend_of(output)->class_table->sym_size;
  // Zeroed whole: the null entry and the section symbols that are not written stay zero.
  dynsym->contents = static_cast<uint8_t*>(quib_pool_zalloc(sizing->holder, dynsym->size));
  if (!dynsym->contents) return false;

  // No string is added from here on: the hash tables hash the names, not their offsets.
  elf_strtab_finalize(table->dynstr);
  quib_link_ctf_strtab(link, table->dynstr);
  if (!rewrite_dynamic_strings(output, table)) return false;
  rewrite_other_strings(output, table);

  if (quib_section* dynstr = table->sections.dynstr) {
    dynstr->size = elf_strtab_size(table->dynstr);
  } else {
    quib_assert(false);
    return false;
  }
  return true;
}

bool elf_link_size_gnu_hash(elf_family_sizing* sizing) {
  return elf_link_build_gnu_hash(sizing->output, sizing->holder, sizing->link, sizing->table, sizing->dynsym_count);
}

bool elf_link_add_spare_dynamic_entries(elf_family_sizing* sizing) {
  for (int32_t i = 0; i <= sizing->link->spare_dynamic_tags; i++)
    if (!elf_link_add_dynamic_entry(sizing->link, DT_NULL, 0)) return false;
  return true;
}

// ---- sorting .rela.dyn / .rel.dyn ----

namespace {

struct heap_block {
  void* p;
  explicit heap_block(void* block) : p(block) {}
  heap_block(const heap_block&) = delete;
  heap_block& operator=(const heap_block&) = delete;
  ~heap_block() { free(p); }
};

struct sort_record : elf_dynreloc_sort {
  uint64_t group_offset;
  elf_irela rela;
};

bool plain_before(const sort_record* a, const sort_record* b) {
  if (a->reloc_class != b->reloc_class) return a->reloc_class < b->reloc_class;
  if (a->group_offset != b->group_offset) return a->group_offset < b->group_offset;
  return a->rela.r_offset < b->rela.r_offset;
}

void sort_warning(quib_link_context* link, const char* text) {
  quib_link_linker_warning(link, text, nullptr, nullptr, nullptr, 0);
}

bool has_contents(const quib_section* s) { return s && s->size > 0; }

// Which entry size the input sections of an output relocation section agree on:
// 1 RELA, 2 REL, 0 no vote, -1 an error was reported.
int vote_form(quib* output, quib_section* o, const elf_class_table* ct, int vote) {
  for (quib_link_order* lo = quib_section_extra_of(o).map_head; lo; lo = lo->next) {
    if (lo->kind != QUIB_LINK_ORDER_SECTION) continue;
    uint64_t size = lo->input_section->size;
    bool rela = size % ct->rela_size == 0, rel = size % ct->rel_size == 0;
    int here = rela && !rel ? 1 : rel && !rela ? 2 : 0;
    if (!rela && !rel) {
      _quib_report("%pB: unable to sort relocs - they are of an unknown size", output);
      quib_set_error(QUIB_ERR_INVALID_OPERATION);
      return -1;
    }
    if (here && vote && here != vote) {
      _quib_report("%pB: unable to sort relocs - they are in more than one size", output);
      quib_set_error(QUIB_ERR_INVALID_OPERATION);
      return -1;
    }
    if (here) vote = here;
  }
  return vote;
}

}  // namespace

uint64_t elf_link_sort_dynamic_relocs(quib* output, quib_link_context* link, quib_section** section_out) {
  *section_out = nullptr;
  elf_link_table* table = elf_link_table_of(link);
  if (!table) return 0;
  const elf_backend_hooks* bed = elf_backend_of(output);
  const elf_class_table* ct = bed->class_table;
  quib_section* rela_dyn = quib_section_by_name(output, ".rela.dyn");
  quib_section* rel_dyn = quib_section_by_name(output, ".rel.dyn");
  quib_section* o = nullptr;
  bool rela = true;
  if (has_contents(rela_dyn) && has_contents(rel_dyn)) {
    int vote = vote_form(output, rela_dyn, ct, 0);
    if (vote >= 0) vote = vote_form(output, rel_dyn, ct, vote);
    if (vote < 0) return 0;
    rela = vote != 2;
    o = rela ? rela_dyn : rel_dyn;
  } else if (has_contents(rela_dyn)) {
    o = rela_dyn;
  } else if (has_contents(rel_dyn)) {
    o = rel_dyn;
    rela = false;
  } else {
    return 0;
  }
  const uint64_t entry = rela ? ct->rela_size : ct->rel_size;
  uint64_t total = 0;
  for (quib_link_order* lo = quib_section_extra_of(o).map_head; lo; lo = lo->next)
    if (lo->kind == QUIB_LINK_ORDER_SECTION) total += lo->input_section->size;
  if (total != o->size || total < entry) return 0;
  const uint64_t count = total / entry;

  // The records can be large for big links: a shortage skips the sort, it does not end the link.
  heap_block records_block{quib_heap_alloc(count * sizeof(sort_record))};
  heap_block order_block{quib_heap_alloc(count * sizeof(sort_record*))};
  if (!records_block.p || !order_block.p) {
    sort_warning(link, "not enough memory to sort relocations");
    return 0;
  }
  auto* records = static_cast<sort_record*>(records_block.p);
  std::span<sort_record*> order(static_cast<sort_record**>(order_block.p), count);
  const uint64_t symbol_mask = ct->arch_size == 64 ? ~uint64_t{0xffffffff} : ~uint64_t{0xff};
  auto swap_in = rela ? ct->rela_in : ct->rel_in;
  auto swap_out = rela ? ct->rela_out : ct->rel_out;
  uint64_t n = 0;
  for (quib_link_order* lo = quib_section_extra_of(o).map_head; lo; lo = lo->next) {
    if (lo->kind != QUIB_LINK_ORDER_SECTION) continue;
    quib_section* in = lo->input_section;
    if (in->size == 0) continue;
    if (!in->contents) return 0;
    for (uint64_t at = 0; at + entry <= in->size && n < count; at += entry, n++) {
      sort_record& r = records[n];
      swap_in(output, in->contents + at, &r.rela);
      r.reloc = &r.rela;
      r.symbol_mask = symbol_mask;
      r.reloc_class = bed->reloc_class ? bed->reloc_class(link, o, &r.rela) : 0;
      order[n] = &r;
    }
  }
  order = order.first(n);
  std::stable_sort(order.begin(), order.end(), [](const sort_record* a, const sort_record* b) {
    return elf_link_dynreloc_compare(a, b) < 0;
  });
  uint64_t relative = 0;
  while (relative < n && order[relative]->reloc_class == ELF_RELOC_CLASS_RELATIVE) relative++;
  const sort_record* run = nullptr;
  for (uint64_t i = relative; i < n; i++) {
    sort_record* r = order[i];
    if (!run || (r->rela.r_info & symbol_mask) != (run->rela.r_info & symbol_mask)) run = r;
    r->group_offset = run->rela.r_offset;
  }
  std::stable_sort(order.begin() + static_cast<std::ptrdiff_t>(relative), order.end(), plain_before);

  // PLT relocations at the end move their section's link order last, so
  // DT_JMPREL reads them where they land.
  quib_section* rel_plt = table->sections.rel_plt;
  if (rel_plt && rel_plt->output_section == o) {
    uint64_t plt = 0;
    while (plt < n && order[n - plt - 1]->reloc_class == RELOC_CLASS_PLT) plt++;
    if (plt != 0 && rel_plt->size == plt * entry) {
      quib_link_order** slot = &quib_section_extra_for(o)->map_head;
      quib_link_order* moved = nullptr;
      while (*slot) {
        if ((*slot)->kind == QUIB_LINK_ORDER_SECTION && (*slot)->input_section == rel_plt) {
          moved = *slot;
          *slot = moved->next;
        } else {
          slot = &(*slot)->next;
        }
      }
      if (moved) {
        *slot = moved;
        moved->next = nullptr;
        quib_section_extra_for(o)->map_tail = moved;
      }
    }
  }

  const uint32_t opb = quib_file_octets_per_byte(output, o);
  uint64_t i = 0;
  for (quib_link_order* lo = quib_section_extra_of(o).map_head; lo; lo = lo->next) {
    if (lo->kind != QUIB_LINK_ORDER_SECTION) continue;
    quib_section* in = lo->input_section;
    in->output_offset = i * entry / opb;
    lo->offset = in->output_offset;
    for (uint64_t at = 0; at + entry <= in->size && i < n; at += entry, i++)
      swap_out(output, &order[i]->rela, in->contents + at);
  }
  *section_out = o;
  return relative;
}
