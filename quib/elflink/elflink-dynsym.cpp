// .dynsym before allocation: the one numbering of the dynamic symbols (their
// final indexes, .gnu.hash's bucket order included) into the numbered .dynsym
// the families write from, the index sections, the hash tables' shared
// pieces (hashed names, bucket counts) and the sizing step that runs the
// other families' sizing (the GOT, PLT and copy families size earlier, right
// after the back end's decisions).  Each family sizes and writes its own
// sections in its own file.
#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "quib/core/arch.h"
#include "quib/core/link-context.h"
#include "quib/core/memory.h"
#include "quib/core/messages.h"
#include "quib/core/quib.h"
#include "quib/core/section.h"
#include "quib/elf/elf-dynamic-tags.h"
#include "quib/elf/elf-strtab.h"
#include "quib/elf/elfcode.h"
#include "quib/elflink/elflink-dynamic.h"
#include "quib/elflink/elflink-dynsym.h"
#include "quib/elflink/elflink-families.h"
#include "quib/elflink/elflink-relocs.h"
#include "quib/link/linker.h"

namespace {

// Picks the back end's omit_section_dynsym hook when it has one, else the default; true means the
// section gets no section symbol in .dynsym.
bool omit_section_dynsym(quib* output, quib_link_context* link, quib_section* section) {
  const elf_backend_hooks* bed = elf_backend_of(output);
  return (bed->omit_section_dynsym ? bed->omit_section_dynsym : elf_link_omit_section_dynsym_default)(output, link,
                                                                                                      section);
}

// A section without ELF data counts as SHT_NULL, which the default omit check keeps.
uint32_t section_type(const quib_section* section) {
  return section->format_data ? elf_section_data(section)->own_hdr.sh_type : SHT_NULL;
}

// These adapters give the link-table walk the signature it calls and pass the uint64_t counter
// through.
bool renumber_global_walk(quib_link_sym* base, void* counter) { return elf_link_renumber_global_dynsym(base, counter); }

bool renumber_local_walk(quib_link_sym* base, void* counter) { return elf_link_renumber_local_dynsym(base, counter); }

// Every link-table entry with a .dynsym index at its place in the numbered .dynsym.
bool place_numbered_entry(quib_link_sym* base, void* data) {
  auto* entry = static_cast<elf_link_sym*>(base);
  auto* state = static_cast<elf_dynsym_state*>(data);
  // An index of -1 means the entry is not in .dynsym, so it has no slot.
  if (entry->dynsym_index == -1) return true;
  auto index = static_cast<uint64_t>(entry->dynsym_index);
  // Entries were sized to the numbering's count, so every stored index should fit; an index that
  // does not fit is skipped rather than written out of range.
  quib_assert(index < state->entries.size());
  if (index < state->entries.size()) state->entries[index] = entry;
  return true;
}

bool gnu_hash_wanted(const quib* output, const quib_link_context* link) {
  // Bit 2 of hash_style asks for .gnu.hash; a back end with alt_hash_record never gets the bucket
  // reordering.
  return (link->hash_style & 2) && !elf_backend_of(output)->alt_hash_record;
}

}  // namespace

// ---- hashed names ----

const char* elf_link_hashed_name(const elf_link_sym* entry, std::string& buffer) {
  const char* name = entry->string;
  // Only versioned or hidden entries are cut: "foo@VER_1" hashes as "foo", copied into buffer, so
  // the result stays valid only while buffer is unchanged.
  if (entry->version_state != ELF_VERSION_VERSIONED && entry->version_state != ELF_VERSION_HIDDEN) return name;
  const char* at = strchr(name, '@');
  if (!at) return name;
  buffer.assign(name, static_cast<size_t>(at - name));
  return buffer.c_str();
}

// ---- numbering walks ----

bool elf_link_renumber_local_dynsym(quib_link_sym* link_entry, void* counter) {
  auto* entry = static_cast<elf_link_sym*>(link_entry);
  auto* count = static_cast<uint64_t*>(counter);
  // Only forced locals already chosen for .dynsym are numbered; the pre-increment continues after
  // the section symbols, so index 0 stays the null entry.
  if (entry->forced_local && entry->dynsym_index != -1) entry->dynsym_index = static_cast<int32_t>(++*count);
  return true;
}

bool elf_link_renumber_global_dynsym(quib_link_sym* base, void* counter) {
  auto* entry = static_cast<elf_link_sym*>(base);
  auto* count = static_cast<uint64_t*>(counter);
  // The mirror of the local walk, run after the locals so every global index is higher than every
  // local one.
  if (!entry->forced_local && entry->dynsym_index != -1) entry->dynsym_index = static_cast<int32_t>(++*count);
  return true;
}

// ---- which symbols and sections ----

bool elf_link_omit_section_dynsym_default(quib*, quib_link_context* link, quib_section* section) {
  uint32_t type = section_type(section);
  // Sections of any other type, such as SHT_NOTE, never get a section symbol.
  if (type != SHT_PROGBITS && type != SHT_NOBITS && type != SHT_NULL) return true;
  elf_link_table* table = elf_link_table_of(link);
  if (!table) return false;
  // Once an index section is chosen, it and the data index section are the only sections kept.
  if (table->text_index_section) return section != table->text_index_section && section != table->data_index_section;
  if (!table->dynobj) return false;
  // Omitted when it holds the linker-made section of its own name (.got, .plt, .dynamic, ...).
  for (const quib_section* own = table->dynobj->first_section; own; own = own->next)
    if (own->output_section == section && (own->flags & QUIB_SEC_LINKER_CREATED) && own->name && section->name &&
        strcmp(own->name, section->name) == 0)
      return true;
  return false;
}

void elf_link_choose_text_index_section(quib* output, quib_link_context* link) {
  elf_link_table* table = elf_link_table_of(link);
  if (!table) return;
  quib_section* tls = nullptr;
  for (quib_section* s = output->first_section; s; s = s->next) {
    // Needs ALLOC set and EXCLUDE clear in one mask test.
    if ((s->flags & (QUIB_SEC_EXCLUDE | QUIB_SEC_ALLOC)) != QUIB_SEC_ALLOC || omit_section_dynsym(output, link, s))
      continue;
    // A TLS section is remembered, and the last one seen is used only when no other section
    // qualifies.
    if (s->flags & QUIB_SEC_THREAD_LOCAL) {
      tls = s;
      continue;
    }
    table->text_index_section = s;
    return;
  }
  // Stays null when no allocated section qualifies.
  table->text_index_section = tls;
}

void elf_link_choose_index_sections(quib* output, quib_link_context* link) {
  elf_link_table* table = elf_link_table_of(link);
  if (!table) return;
  auto choose = [&](uint32_t want_readonly) {
    quib_section* tls = nullptr;
    for (quib_section* s = output->first_section; s; s = s->next) {
      // READONLY is part of the mask, so choose(0) finds a writable section and
      // choose(QUIB_SEC_READONLY) a read-only one.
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
  // Without a read-only candidate, the text index falls back to the data index section.
  table->text_index_section = text ? text : table->data_index_section;
}

// ---- numbering ----

uint64_t elf_link_renumber_dynsyms(quib* output, quib_link_context* link, uint64_t* section_symbol_count) {
  elf_link_table* table = elf_link_table_of(link);
  uint64_t count = 0;
  // Section symbols are counted only in a PIC link, and only when the table has dynamic_relocs.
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
  // Without a link table, only the section symbols and the null entry are counted.
  if (!table) return count + 1;
  quib_link_table_walk(table, renumber_local_walk, &count);
  for (elf_local_dynsym* p = table->local_dynsyms; p; p = p->next) p->dynamic_index = static_cast<int64_t>(++count);
  // Holds the last local index; the globals are numbered after it.
  table->local_dynsym_count = count;
  quib_link_table_walk(table, renumber_global_walk, &count);
  table->dynsym_count = count + 1;
  // Worked example: 2 section symbols, 1 forced local, no local records and 3 globals give 1–2, 3,
  // then 4–6; local_dynsym_count is 3 and 7 is returned.
  return count + 1;
}

uint64_t elf_link_number_dynsyms(quib* output, quib_link_context* link, uint64_t* section_symbol_count) {
  const uint64_t count = elf_link_renumber_dynsyms(output, link, section_symbol_count);
  elf_link_table* table = elf_link_table_of(link);
  if (!table) return count;
  // The state is made once and reused, so a second numbering resets it in place.
  if (!table->dynsym_state) table->dynsym_state = new (std::nothrow) elf_dynsym_state{};
  elf_dynsym_state* state = table->dynsym_state;
  // 0 signals an allocation failure to the caller, since a real count is at least 1.
  if (!state) return 0;
  *state = elf_dynsym_state{};
  // Slots for the null entry, section symbols and local records stay null.
  state->entries.assign(count, nullptr);
  quib_link_table_walk(table, place_numbered_entry, state);
  if (table->dynamic_sections_created && gnu_hash_wanted(output, link)) {
    // .gnu.hash holds its entries last, in its bucket order.
    std::vector<uint32_t> moved;
    // Fills state->gnu_hash and gnu_buckets and maps each old index to its new one in moved.
    if (!elf_link_gnu_hash_order(output, link, state, moved)) return 0;
    if (!moved.empty()) {
      std::vector<elf_link_sym*> entries(count, nullptr);
      std::vector<uint32_t> gnu_hash(count, 0);
      // Entries, their GNU hashes and each entry's own dynsym_index move together. For example,
      // with moved = {0,2,1}, the entry at 1 goes to 2 and stores 2.
      for (uint64_t i = 0; i < count; i++) {
        entries[moved[i]] = state->entries[i];
        gnu_hash[moved[i]] = state->gnu_hash[i];
        if (state->entries[i]) state->entries[i]->dynsym_index = static_cast<int32_t>(moved[i]);
      }
      state->entries = std::move(entries);
      state->gnu_hash = std::move(gnu_hash);
    }
  }
  // Sized to the final count; the final link fills them as it finishes each symbol.
  state->symbols.assign(count, elf_isym{});
  state->finished.assign(count, 0);
  return count;
}

elf_dynsym_state* elf_link_dynsym_state(const elf_link_table* table) { return table->dynsym_state; }

void elf_link_dynsym_state_free(elf_link_table* table) {
  delete table->dynsym_state;
  table->dynsym_state = nullptr;
}

// ---- bucket counts ----

uint64_t elf_link_sysv_bucket_count(quib_link_context* link, const uint32_t* codes, uint64_t count, bool gnu) {
  static constexpr uint64_t sizes[] = {1, 3, 17, 37, 67, 97, 131, 197, 263, 521, 1031, 2053, 4099, 8209, 16411, 32771};
  // Without optimizing, it takes the largest listed size not above count: 50 symbols give 37, and
  // 0 symbols give 1.
  if (!link->optimize) {
    uint64_t best = 1;
    for (uint64_t s : sizes) {
      if (s > count) break;
      best = s;
    }
    // .gnu.hash gets at least 2 buckets.
    if (gnu && best == 1) best = 2;
    return best;
  }
  elf_link_table* table = elf_link_table_of(link);
  const uint64_t entry_size = link->output ? elf_backend_of(link->output)->class_table->hash_entry_size : 4;
  uint64_t dynsym_count = table ? table->dynsym_count : count;
  std::vector<uint64_t> counters;
  // Sized so every tried s, which stays below 2*count, indexes within it.
  counters.resize(2 * count + 1);
  // The search starts at a quarter of the count, never below 1, or below 2 for .gnu.hash.
  uint64_t minsize = std::max<uint64_t>(count / 4, 1);
  if (gnu && minsize < 2) minsize = 2;
  uint64_t best = 2 * count;
  // .gnu.hash never uses a multiple of 32, and this loop skips those sizes too; with count 0 the
  // loop does not run, so the result is 0, or 1 for .gnu.hash.
  if (gnu && best % 32 == 0) best++;
  uint64_t best_cost = ~uint64_t{0};
  uint32_t no_improvement = 0;
  for (uint64_t s = minsize; s < 2 * count; s++) {
    if (gnu && s % 32 == 0) continue;
    std::fill(counters.begin(), counters.begin() + static_cast<std::ptrdiff_t>(s), 0);
    for (uint64_t i = 0; i < count; i++) counters[codes[i] % s]++;
    // Cost is the table's base size plus the sum of squared bucket loads, so even chains score
    // lower.
    uint64_t cost = (dynsym_count + 2) * entry_size;
    for (uint64_t i = 0; i < s; i++) cost += counters[i] * counters[i];
    // With 4-byte entries, f stays 1 below 1024 buckets and then grows, so the squared factor
    // penalizes tables spanning more pages.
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

// ---- the sizing step ----

bool quib_elf_size_dynsym_hash_dynstr(quib* output, quib_link_context* link) {
  elf_link_table* table = elf_link_table_of(link);
  if (!table) return true;
  const elf_backend_hooks* bed = elf_backend_of(output);
  (bed->init_index_section ? bed->init_index_section : elf_link_choose_text_index_section)(output, link);
  // Without dynamic sections, numbering happens only for back ends that always renumber.
  if (!table->dynamic_sections_created && !bed->flags.dynsyms_always_renumbered) return true;
  uint64_t section_symbols = 0;
  uint64_t count = elf_link_number_dynsyms(output, link, &section_symbols);
  // 0 from the numbering means allocation failed.
  if (count == 0) return false;
  // A static link that renumbers stops here: there are no dynamic sections to size.
  if (!table->dynamic_sections_created) return true;
  quib* holder = table->dynobj;
  if (!holder || !table->dynstr) {
    return quib_invariant_failed();
  }
  // The families that size after the numbering read dynsym_count from here.
  elf_family_sizing sizing{output, link, table, holder, count};
  return elf_link_size_family_sections(&sizing);
}
