// .dynsym before allocation: final dynamic indexes, the index sections, the
// hash tables' shared pieces (hashed names, bucket counts) and the sizing
// step that runs the other families' sizing (the GOT, PLT and copy families
// size earlier, right after the back end's decisions); and the combreloc
// sort of .rela.dyn.  Each family sizes its own sections in its own file.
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
#include "quib/elf/elf-dynamic-tags.h"
#include "quib/elf/elf-strtab.h"
#include "quib/elf/elfcode.h"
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

uint32_t section_type(const quib_section* section) {
  return section->format_data ? elf_section_data(section)->own_hdr.sh_type : SHT_NULL;
}

bool renumber_global_walk(quib_link_sym* base, void* counter) { return elf_link_renumber_global_dynsym(base, counter); }

}  // namespace

// ---- hashed names ----

const char* elf_link_hashed_name(const elf_link_sym* entry, std::string& buffer) {
  const char* name = entry->string;
  if (entry->version_state != ELF_VERSION_VERSIONED && entry->version_state != ELF_VERSION_HIDDEN) return name;
  const char* at = strchr(name, '@');
  if (!at) return name;
  buffer.assign(name, static_cast<size_t>(at - name));
  return buffer.c_str();
}

// ---- numbering walks ----

bool elf_link_renumber_global_dynsym(quib_link_sym* base, void* counter) {
  auto* entry = static_cast<elf_link_sym*>(base);
  auto* count = static_cast<uint64_t*>(counter);
  if (!entry->forced_local && entry->dynsym_index != -1) entry->dynsym_index = static_cast<int32_t>(++*count);
  return true;
}

// ---- which symbols and sections ----

bool elf_link_omit_section_dynsym_default(quib*, quib_link_context* link, quib_section* section) {
  uint32_t type = section_type(section);
  if (type != SHT_PROGBITS && type != SHT_NOBITS && type != SHT_NULL) return true;
  elf_link_table* table = elf_link_table_of(link);
  if (!table) return false;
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
  static constexpr uint64_t sizes[] = {1, 3, 17, 37, 67, 97, 131, 197, 263, 521, 1031, 2053, 4099, 8209, 16411, 32771};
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
  quib_section* rela_dyn = table->output_sections.rela_dyn;
  quib_section* rel_dyn = table->output_sections.rel_dyn;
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
  std::stable_sort(order.begin(), order.end(),
                   [](const sort_record* a, const sort_record* b) { return elf_link_dynreloc_compare(a, b) < 0; });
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
