// The .hash family: the SysV hash table of .dynsym, made in the holder when
// the link asks for it, sized with its header once .dynsym is numbered (each
// symbol's hash value kept for the final link, which chains it), and written
// into the output.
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

}  // namespace

bool elf_link_collect_sysv_hash(quib_link_sym* base, void* data) {
  auto* entry = static_cast<elf_link_sym*>(base);
  auto* walk = static_cast<sysv_walk*>(data);
  if (entry->dynsym_index == -1) return true;
  uint32_t hash = elf_sysv_hash(elf_link_hashed_name(entry, walk->buffer));
  walk->codes->push_back(hash);
  store_sysv_hash(walk->table, entry, hash);
  return true;
}

namespace {

bool create(quib* holder, quib_link_context* link, elf_link_table* table) {
  if (!(link->hash_style & 1)) return true;
  const elf_holder_style style = elf_link_holder_style(holder, link);
  quib_section* hash = elf_link_add_holder_section(holder, ".hash", style.read_only, style.align_power);
  if (!hash) return false;
  elf_section_data(hash)->own_hdr.sh_entsize = style.bed->class_table->hash_entry_size;
  table->sections.hash = hash;
  return true;
}

bool size_sysv_hash(elf_family_sizing* sizing) {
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

bool size(elf_family_sizing* sizing) { return !(sizing->link->hash_style & 1) || size_sysv_hash(sizing); }

bool write(elf_family_pass* pass) { return elf_link_write_linker_section(pass->output, pass->table->sections.hash); }

}  // namespace

constinit const elf_section_family elf_family_hash = {
    .name = "hash",
    .create = create,
    .size = size,
    .write = write,
};
