// The dynamic relocation family: the packed relative relocations made in the
// holder when asked for, the holder's other dynamic relocation sections given
// the room the back end counted, the combined dynamic relocations sorted once
// addresses are known (the combreloc sort; their leading relative count goes
// to .dynamic), and the relocation sections it sized written into the output.
#include <algorithm>
#include <cstdlib>
#include <span>

#include "quib/core/link-context.h"
#include "quib/core/memory.h"
#include "quib/core/messages.h"
#include "quib/core/quib.h"
#include "quib/core/section.h"
#include "quib/elf/elf.h"
#include "quib/elflink/elflink-dynamic.h"
#include "quib/elflink/elflink-families.h"
#include "quib/elflink/elflink-relocs.h"
#include "quib/link/linker.h"

// ---- sorting .rela.dyn / .rel.dyn ----

namespace {

constexpr uint32_t RELOC_CLASS_PLT = 4;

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
    if (!rela && !rel)
      return _quib_fail(QUIB_ERR_INVALID_OPERATION, "%pB: unable to sort relocs - they are of an unknown size", output),
             -1;
    if (here && vote && here != vote)
      return _quib_fail(QUIB_ERR_INVALID_OPERATION, "%pB: unable to sort relocs - they are in more than one size",
                        output),
             -1;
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

// ---- the family ----

namespace {

// The relocation sections the PLT, GOT and copy families size themselves.
bool sized_by_another_family(const elf_linker_sections& m, const quib_section* s) {
  return s == m.rel_plt || s == m.rel_got || s == m.rel_bss || s == m.rel_data_rel_ro;
}

// The holder's other relocation sections (the IFUNC ones, the target's own,
// those made for input sections; each typed by its name when made) hold the
// records the back end counted into their sizes while it decided.
bool size(elf_family_sizing* sizing) {
  quib* holder = sizing->holder;
  const elf_linker_sections& m = sizing->table->sections;
  for (quib_section* s = holder->first_section; s; s = s->next) {
    if (!(s->flags & QUIB_SEC_LINKER_CREATED) || sized_by_another_family(m, s)) continue;
    uint32_t type = s->format_data ? elf_section_data(s)->own_hdr.sh_type : 0;
    if ((type == SHT_RELA || type == SHT_REL) && !elf_link_set_linker_section_size(holder, s, s->size, true))
      return false;
  }
  return true;
}

bool create(quib* holder, quib_link_context* link, elf_link_table* table) {
  if (!link->packed_relative_relocs) return true;
  const elf_holder_style style = elf_link_holder_style(holder, link);
  table->sections.relr = elf_link_add_holder_section(holder, ".relr.dyn", style.read_only, style.align_power);
  return table->sections.relr != nullptr;
}

// Only the dynamic sections' relocations are sorted; the holder of a link
// without them still writes its relocation sections (IFUNC ones).
bool finish(elf_family_pass* pass) {
  if (!pass->table->dynamic_sections_created) return true;
  quib* output = pass->output;
  elf_dynamic_relocs_result& result = pass->table->dynamic_relocs_result;
  result = {};
  quib_section* relr = pass->table->sections.relr;
  if (relr && relr->output_section && relr->size) {
    elf_ishdr* h = &elf_section_data(relr->output_section)->own_hdr;
    if (h->sh_entsize == 0) h->sh_entsize = elf_backend_of(output)->class_table->arch_size / 8;
    result.relr_entsize = h->sh_entsize;
  }
  if (pass->link->combreloc) {
    quib_section* sorted = nullptr;
    result.relative_count = elf_link_sort_dynamic_relocs(output, pass->link, &sorted);
    if (sorted) result.sorted_type = elf_section_data(sorted)->own_hdr.sh_type;
  }
  return true;
}

// The relocation sections this family sizes; the PLT, GOT and copy families
// write their own.
bool write(elf_family_pass* pass) {
  const elf_linker_sections& made = pass->table->sections;
  for (quib_section* s : {made.rel_iplt, made.rel_ifunc, made.relr})
    if (!elf_link_write_linker_section(pass->output, s)) return false;
  return true;
}

bool present(const elf_link_table* table) { return table->dynobj != nullptr; }

}  // namespace

const elf_dynamic_relocs_result& elf_link_dynamic_relocs_result(const elf_link_table* table) {
  return table->dynamic_relocs_result;
}

constinit const elf_section_family elf_family_dynamic_relocs = {
    .name = "dynamic-relocs",
    .create = create,
    .size = size,
    .finish = finish,
    .write = write,
    .present = present,
    .finishes_last = true,
    .sizes_first = true,
};
