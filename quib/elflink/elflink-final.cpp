// The ELF final link: the final_link operation of every ELF vector, a list of
// passes.  It sizes the scratch buffers and output relocations in one counting
// pass, lays the file out, runs the per-input pass, writes the global symbols,
// .symtab and .strtab, writes the import library from them, writes the output
// relocations, and finishes and writes the families of linker-made sections.
// Each pass runs under a pass timer.
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "quib/core/io.h"
#include "quib/core/link-context.h"
#include "quib/core/messages.h"
#include "quib/core/output-file.h"
#include "quib/core/quib.h"
#include "quib/core/section.h"
#include "quib/core/symbol.h"
#include "quib/elf/elf-dynamic-tags.h"
#include "quib/elf/elf-read.h"
#include "quib/elf/elf-strtab.h"
#include "quib/elf/elf-write.h"
#include "quib/elf/elf.h"
#include "quib/elflink/elf-attrs.h"
#include "quib/elflink/elf-eh-frame.h"
#include "quib/elflink/elf-sframe.h"
#include "quib/elflink/elflink-dynamic.h"
#include "quib/elflink/elflink-dynsym.h"
#include "quib/elflink/elflink-families.h"
#include "quib/elflink/elflink-final.h"
#include "quib/elflink/elflink-relocs.h"
#include "quib/link/linker.h"
#include "quib/link/merge.h"
#include "quib/link/stabs.h"
#include "support/pass-timer.h"

namespace {

constexpr uint32_t MAX_SECTION_INDEX = 0xff00;

bool relocatable(const quib_link_context* link) { return link->output_kind == QUIB_OUTPUT_RELOCATABLE; }

elf_section_info* info_of(quib_section* s) { return elf_section_data(s); }

// An output section that is not written: excluded and out of the list.
void remove_section(quib* output, quib_section* s) {
  s->flags |= QUIB_SEC_EXCLUDE;
  elf_unlink_section(output, s);
}

// The largest sizes the counting pass finds; the scratch buffers get them.
struct scratch_sizes {
  uint64_t contents = 0;
  uint64_t external_relocs = 0;
  uint64_t internal_relocs = 0;
  uint64_t locals = 0;
  uint64_t shndx_words = 0;
};

bool is_elf_of_class(const quib* file, const elf_class_table* ct) {
  if (!file->target || file->target->flavour != QUIB_FLAVOUR_ELF || !file->format_data) return false;
  const elf_backend_hooks* bed = elf_backend_of(file);
  return bed && bed->class_table->elf_class == ct->elf_class;
}

const char* class_name(uint32_t elf_class) {
  switch (elf_class) {
    case ELFCLASS32:
      return "ELFCLASS32";
    case ELFCLASS64:
      return "ELFCLASS64";
    case ELFCLASSNONE:
      return "ELFCLASSNONE";
    default:
      quib_abort("quib_elf_final_link");
  }
}

// Attribute sections take the output's merged attributes instead of their
// inputs' contents; empty groups go.  The attribute section kept, or null.
quib_section* drop_unwritten_sections(quib* output, const elf_backend_hooks* bed) {
  quib_section* kept = nullptr;
  for (quib_section* o = output->first_section; o;) {
    quib_section* next = o->next;
    bool attributes = strcmp(o->name, ".gnu.attributes") == 0 ||
                      (bed->attributes_section_name && strcmp(o->name, bed->attributes_section_name) == 0);
    if (attributes) {
      for (quib_link_order* p = quib_section_extra_of(o).map_head; p; p = p->next)
        if (p->kind == QUIB_LINK_ORDER_SECTION) p->input_section->flags &= ~QUIB_SEC_HAS_CONTENTS;
      quib_section_set_extra(o, &quib_section_extra::map_head, nullptr);
      quib_section_set_extra(o, &quib_section_extra::map_tail, nullptr);
      o->size = elf_attr_section_size(output);
      if (o->size != 0)
        kept = o;
      else
        remove_section(output, o);
    } else if ((o->flags & QUIB_SEC_GROUP) && o->size == 0) {
      remove_section(output, o);
    }
    o = next;
  }
  return kept;
}

bool write_attributes(quib* output, quib_section* section) {
  std::vector<uint8_t> contents(section->size);
  quib_elf_set_obj_attr_contents(output, contents.data(), contents.size());
  return quib_section_set_contents(output, section, contents.data(), 0, contents.size());
}

// Whether an input section is part of a table the linker builds.
bool linker_table_part(const elf_link_table* table, const quib_section* sec, const elf_class_table* ct) {
  return sec->owner && is_elf_of_class(sec->owner, ct) && elf_link_is_linker_table(table, sec);
}

// The counting pass; merged_input tells whether an input section of the link
// is a merged one.  An output section holding a table the linker builds
// takes the table's type, whatever input came into it first; an input's
// bytes beside the table would be read as part of it (relocations, symbols,
// hash chains), and the link is refused, naming the input.
bool count_relocs_and_sizes(quib* output, quib_link_context* link, scratch_sizes& max, bool& merged_input) {
  const elf_backend_hooks* bed = elf_backend_of(output);
  const elf_class_table* ct = bed->class_table;
  const elf_link_table* link_table = elf_link_table_of(link);
  bool emit = relocatable(link) || link->emit_relocs;
  merged_input = false;
  for (quib_section* o = output->first_section; o; o = o->next) {
    uint64_t total = 0;
    elf_section_info* out = info_of(o);
    const quib_section* table = nullptr;
    const quib_section* foreign = nullptr;
    for (quib_link_order* p = quib_section_extra_of(o).map_head; p; p = p->next) {
      uint64_t count = 0, additional = 0;
      if (p->kind == QUIB_LINK_ORDER_SECTION_RELOC || p->kind == QUIB_LINK_ORDER_SYMBOL_RELOC) {
        count = 1;
      } else if (p->kind == QUIB_LINK_ORDER_SECTION) {
        quib_section* sec = p->input_section;
        sec->linker_mark = 1;
        if (sec->flags & QUIB_SEC_MERGE) merged_input = true;
        if (sec->size > max.contents) max.contents = sec->size;
        if (sec->raw_size > max.contents) max.contents = sec->raw_size;
        quib* in = sec->owner;
        if (!table && linker_table_part(link_table, sec, ct)) table = sec;
        if (!foreign && !(sec->flags & QUIB_SEC_LINKER_CREATED) && sec->size != 0) foreign = sec;
        if (in && is_elf_of_class(in, ct) && !(in->flags & QUIB_F_DYNAMIC)) {
          elf_file_data* d = elf_data(in);
          uint64_t syms = d->symtab_hdr.sh_entsize ? d->symtab_hdr.sh_size / d->symtab_hdr.sh_entsize : 0;
          uint64_t locals = d->symtab_hdr.sh_info < syms ? d->symtab_hdr.sh_info : syms;
          if (locals > max.locals) max.locals = locals;
          if (d->shndx_tables && locals > max.shndx_words) max.shndx_words = locals;
          elf_section_info* si = info_of(sec);
          uint32_t type = si->own_hdr.sh_type;
          if (type != SHT_REL && type != SHT_RELA) {
            if (emit) {
              count = sec->reloc_count;
              if (bed->count_additional_relocs) additional = bed->count_additional_relocs(sec);
            } else if (bed->count_extra_relocs) {
              count = bed->count_extra_relocs(link, sec);
            }
          }
          if (sec->flags & QUIB_SEC_RELOC) {
            uint64_t ext = (si->rel.hdr ? si->rel.hdr->sh_size : 0) + (si->rela.hdr ? si->rela.hdr->sh_size : 0);
            if (ext > max.external_relocs) max.external_relocs = ext;
            if (sec->reloc_count > max.internal_relocs) max.internal_relocs = sec->reloc_count;
          }
          if (count != 0 || additional != 0) {
            total += count + additional;
            if (emit) {
              auto entries = [](const elf_ishdr* h) { return h && h->sh_entsize ? h->sh_size / h->sh_entsize : 0; };
              out->rel.count += static_cast<uint32_t>(entries(si->rel.hdr));
              out->rela.count += static_cast<uint32_t>(entries(si->rela.hdr));
              (o->uses_rela ? out->rela.count : out->rel.count) += static_cast<uint32_t>(additional);
            } else if (o->uses_rela) {
              out->rela.count += static_cast<uint32_t>(count + additional);
            } else {
              out->rel.count += static_cast<uint32_t>(count + additional);
            }
          }
          continue;
        }
      }
      if (count) {
        total += count;
        if (o->uses_rela)
          out->rela.count += static_cast<uint32_t>(count);
        else
          out->rel.count += static_cast<uint32_t>(count);
      }
    }
    if (table && foreign)
      return _quib_fail(QUIB_ERR_BAD_VALUE,
                        "%pB: section `%pA' cannot share %pA with the table the linker builds there", foreign->owner,
                        foreign, o);
    if (table) out->own_hdr.sh_type = elf_section_data(table)->own_hdr.sh_type;
    o->reloc_count = static_cast<uint32_t>(total);
    if (total)
      o->flags |= QUIB_SEC_RELOC;
    else
      o->flags &= ~QUIB_SEC_RELOC;
  }
  return true;
}

// What one walk over the link table settles for each entry before the file
// is laid out: off output sections that were dropped, then (in a final link
// with merged inputs) to the offset of its merged entry; whether any entry is
// one the relocation pass must check relocations against, and whether any is
// forced local.
struct settle_walk {
  quib* output;
  bool merged;
  bool checked_kind;  // an expression symbol, or one defined in a discarded section
  bool forced_local;
};

bool settle_symbol(quib_link_sym* entry, void* data) {
  auto* walk = static_cast<settle_walk*>(data);
  _quib_move_sym_off_excluded_section(walk->output, entry);
  if (walk->merged) elf_link_adjust_merged_symbol_value(entry, walk->output);
  const auto* e = static_cast<const elf_link_sym*>(entry);
  walk->forced_local |= e->forced_local;
  if (!walk->checked_kind) {
    bool defined = e->state == QUIB_LINK_DEFINED || e->state == QUIB_LINK_DEFWEAK;
    walk->checked_kind = e->elf_type == STT_RELC || e->elf_type == STT_SRELC ||
                         (defined && e->section && elf_link_section_discarded(e->section));
  }
  return true;
}

void settle_symbols(elf_final_link_state* state, bool merged_input) {
  quib_link_context* link = state->link;
  if (!link->link_table) return;
  settle_walk walk{state->output, !relocatable(link) && merged_input, false, false};
  quib_link_table_walk_ahead(link->link_table, settle_symbol, quib_link_fetch_defined_section, &walk);
  state->globals_plain = !walk.checked_kind;
  state->no_forced_locals = !walk.forced_local;
  state->settled_generation = link->link_table->table.generation;
}

// Sections that are not loaded have no address in the file.
void clear_unallocated_addresses(quib* output) {
  for (quib_section* o = output->first_section; o; o = o->next)
    if (!(o->flags & QUIB_SEC_ALLOC) && !o->user_set_vma) o->vma = 0;
}

// The output relocation sections and the buffers of late sections.
bool allocate_output_relocs(quib* output) {
  for (quib_section* o = output->first_section; o; o = o->next) {
    elf_section_info* info = info_of(o);
    if (o->flags & QUIB_SEC_RELOC) {
      for (elf_reloc_data* r : {&info->rel, &info->rela}) {
        if (!r->hdr) continue;
        uint64_t size = uint64_t{r->count} * r->hdr->sh_entsize;
        r->hdr->sh_size = size;
        r->hdr->contents = static_cast<uint8_t*>(quib_pool_zalloc(output, size ? size : 1));
        if (!r->hdr->contents) return false;
        if (r->count && !r->link_symbols) {
          r->link_symbols = static_cast<elf_link_sym**>(quib_heap_zalloc(uint64_t{r->count} * sizeof(elf_link_sym*)));
          if (!r->link_symbols) return false;
        }
        r->count = 0;
      }
      o->target_index = 0;
    }
    const char* name = o->name;
    bool ctf = strncmp(name, ".ctf", 4) == 0 && (name[4] == '\0' || name[4] == '.');
    if (info->own_hdr.sh_offset == ELF_NO_OFFSET && !ctf && o->size) {
      if (o->contents) quib_abort("quib_elf_final_link");
      // From the output's pool: the writer hands the buffer on to the section
      // header and nothing frees it there.
      o->contents = static_cast<uint8_t*>(quib_pool_zalloc(output, o->size));
      if (!o->contents) return false;
      o->flags |= QUIB_SEC_IN_MEMORY;
    }
  }
  return true;
}

// .symtab starts with the null symbol and a symbol per section.
// The local symbols of every ELF input of the link's class: a bound on the
// locals .symtab and .strtab can get.
uint64_t input_locals(const quib_link_context* link, const elf_class_table* ct) {
  uint64_t total = 0;
  for (quib* in = link->first_input; in; in = in->next_input) {
    if (!is_elf_of_class(in, ct) || (in->flags & QUIB_F_DYNAMIC)) continue;
    const elf_ishdr& h = elf_data(in)->symtab_hdr;
    uint64_t syms = h.sh_entsize ? h.sh_size / h.sh_entsize : 0;
    total += h.sh_info < syms ? h.sh_info : syms;
  }
  return total;
}

bool start_symtab(elf_final_link_state* state, bool want_symbols, uint64_t largest_locals, uint64_t expected_symbols) {
  quib* output = state->output;
  quib_link_context* link = state->link;
  const elf_backend_hooks* bed = elf_backend_of(output);
  const elf_class_table* ct = bed->class_table;
  elf_file_data* d = elf_data(output);
  elf_link_table* table = elf_link_table_of(link);
  output->symbol_count = 0;
  elf_ishdr* symtab = &d->symtab_hdr;
  symtab->sh_type = SHT_SYMTAB;
  symtab->sh_entsize = ct->sym_size;
  symtab->sh_addralign = uint64_t{1} << ct->file_align_log2;
  symtab->sh_size = 0;
  // Room for the largest input's locals and, with .symtab, the symbols it is
  // expected to get: growing the buffer would copy it (room never filled is
  // never touched).
  uint64_t capacity = (largest_locals > 20 ? largest_locals : 20) + (want_symbols ? expected_symbols : 0);
  table->output_symbol_buffer = quib_heap_alloc(capacity * ct->sym_size);
  if (!table->output_symbol_buffer) return false;
  table->output_symbol_count = 0;
  state->symbuf_capacity = capacity;
  if (!want_symbols) return true;

  int64_t off = elf_set_section_file_offset(symtab, static_cast<int64_t>(d->output->next_file_pos), true);
  if (off < 0) return false;
  d->output->next_file_pos = static_cast<uint64_t>(off);
  elf_isym null_sym{};
  if (elf_link_output_symbol(state, nullptr, &null_sym, quib_und_section, nullptr) != ELF_OUTSYM_WRITTEN) return false;

  if (output->target->keep_all_section_symbols || relocatable(link) || link->emit_relocs) {
    bool named = elf_backend_section_symbols_named(bed, output);
    for (uint32_t i = 1; i < d->shdr_count; i++) {
      quib_section* o = d->shdrs[i]->section;
      if (!o || o->owner != output) continue;
      elf_isym sym{};
      sym.st_info = elf_st_info(STB_LOCAL, STT_SECTION);
      sym.st_shndx = i;
      if (!relocatable(link)) sym.st_value = o->vma;
      if (elf_link_output_symbol(state, named ? o->name : nullptr, &sym, o, nullptr) != ELF_OUTSYM_WRITTEN)
        return false;
      o->target_index = static_cast<int32_t>(output->symbol_count - 1);
    }
  }
  if (elf_backend_locals_are_section_symbols(bed, output)) symtab->sh_info = output->symbol_count;
  return true;
}

void allocate_scratch(elf_final_link_state* state, const scratch_sizes& max) {
  const elf_class_table* ct = elf_backend_of(state->output)->class_table;
  state->contents.resize(max.contents);
  state->external_relocs.resize(max.external_relocs);
  state->internal_relocs.resize(max.internal_relocs * ct->relocs_per_entry);
  state->external_syms.resize(max.locals * ct->sym_size);
  state->internal_syms.resize(max.locals);
  state->indices.resize(max.locals);
  state->sections.resize(max.locals);
  state->locsym_shndx.resize(max.shndx_words * 4);
}

// The size of the TLS segment.
void size_tls(quib* output, elf_link_table* table) {
  if (!table->tls_section) return;
  table->tls_size = quib_tls_segment_size(output, table->tls_section, elf_backend_of(output)->static_tls_align);
}

// Each input once, script relocations, everything else by default.
bool input_pass(elf_final_link_state* state) {
  quib* output = state->output;
  quib_link_context* link = state->link;
  const elf_class_table* ct = elf_backend_of(output)->class_table;
  for (quib* in = link->first_input; in; in = in->next_input) in->output_begun = 0;
  for (quib_section* o = output->first_section; o; o = o->next) {
    for (quib_link_order* p = quib_section_extra_of(o).map_head; p; p = p->next) {
      if (p->kind == QUIB_LINK_ORDER_SECTION && p->input_section->owner &&
          is_elf_of_class(p->input_section->owner, ct)) {
        quib* in = p->input_section->owner;
        if (!in->output_begun) {
          if (!elf_link_input_quib(state, in)) return false;
          // No later pass of the link reads the input's bytes.
          quib_cache_reading_done(in);
        }
        in->output_begun = 1;
      } else if (p->kind == QUIB_LINK_ORDER_SECTION_RELOC || p->kind == QUIB_LINK_ORDER_SYMBOL_RELOC) {
        if (!elf_reloc_link_order(output, link, o, p)) return false;
      } else if (!_quib_default_link_order(output, link, o, p)) {
        quib* in = p->kind == QUIB_LINK_ORDER_SECTION ? p->input_section->owner : nullptr;
        if (in && in->target && in->target->flavour == QUIB_FLAVOUR_ELF && in->format_data)
          return _quib_fail(QUIB_ERR_WRONG_FORMAT, "%pB: file class %s incompatible with %s", in,
                            class_name(elf_backend_of(in)->class_table->elf_class), class_name(ct->elf_class));
        return false;
      }
    }
  }
  return true;
}

// The local .dynsym entries (section symbols and local records), finished
// for the .dynsym family.
bool finish_local_dynsyms(elf_final_link_state* state, elf_link_table* table) {
  quib* output = state->output;
  quib_link_context* link = state->link;
  quib_section* dynsym = table->sections.dynsym;
  if (!table->dynamic_sections_created || !dynsym || !dynsym->output_section ||
      quib_is_abs_section(dynsym->output_section) || !dynsym->contents)
    return true;
  auto put = [link](int64_t index, const elf_isym& sym) { return elf_link_finish_local_dynsym(link, index, sym); };
  auto too_many = [&](uint32_t index) {
    if (index < MAX_SECTION_INDEX) return false;
    _quib_report("%pB: too many sections: %d (>= %d)", output, static_cast<int32_t>(output->section_count),
                 static_cast<int32_t>(MAX_SECTION_INDEX));
    quib_set_error(QUIB_ERR_NONREPRESENTABLE_SECTION);
    return true;
  };
  if (quib_link_pic(link)) {
    for (quib_section* o = output->first_section; o; o = o->next) {
      int32_t index = info_of(o)->dynamic_index;
      if (index <= 0) continue;
      uint32_t shndx = static_cast<uint32_t>(info_of(o)->own_index);
      if (too_many(shndx)) return false;
      elf_isym sym{};
      sym.st_info = elf_st_info(STB_LOCAL, STT_SECTION);
      sym.st_value = o->vma;
      sym.st_shndx = shndx;
      if (!put(index, sym)) return false;
    }
  }
  for (elf_local_dynsym* e = table->local_dynsyms; e; e = e->next) {
    elf_isym sym = *e->symbol;
    sym.st_other &= static_cast<uint8_t>(~3u);
    sym.st_name = static_cast<uint32_t>(elf_link_dynstr_offset(table->dynstr, static_cast<int64_t>(e->dynstr_offset)));
    sym.st_shndx = 0;
    quib_section* s = elf_section_from_index(e->input, e->symbol->st_shndx);
    if (s && s->output_section && !quib_is_std_section(s->output_section)) {
      uint32_t shndx = static_cast<uint32_t>(info_of(s->output_section)->own_index);
      if (too_many(shndx)) return false;
      sym.st_shndx = shndx;
      sym.st_value = s->output_section->vma + s->output_offset + e->symbol->st_value;
    }
    if (!put(e->dynamic_index, sym)) return false;
  }
  return true;
}

// .strtab after .symtab.
bool write_strtab(elf_final_link_state* state) {
  quib* output = state->output;
  elf_file_data* d = elf_data(output);
  const elf_backend_hooks* bed = elf_backend_of(output);
  int64_t off = static_cast<int64_t>(d->symtab_hdr.sh_offset + d->symtab_hdr.sh_size);
  if (d->shndx_tables && !state->symshndx.empty()) {
    elf_ishdr* x = &d->shndx_tables->hdr;
    x->sh_type = SHT_SYMTAB_SHNDX;
    x->sh_entsize = 4;
    x->sh_addralign = 4;
    x->sh_size = uint64_t{output->symbol_count} * 4;
    off = elf_set_section_file_offset(x, off, true);
    if (off < 0 || quib_io_seek(output, static_cast<int64_t>(x->sh_offset), SEEK_SET) != 0 ||
        quib_io_write(state->symshndx.data(), x->sh_size, output) != static_cast<int64_t>(x->sh_size))
      return false;
  }
  elf_ishdr* strtab = &d->strtab_hdr;
  strtab->sh_type = SHT_STRTAB;
  strtab->sh_flags = bed->strtab_flags;
  strtab->sh_addr = 0;
  strtab->sh_size = elf_strtab_size(state->strtab);
  strtab->sh_entsize = 0;
  strtab->sh_link = 0;
  strtab->sh_info = 0;
  strtab->sh_addralign = 1;
  off = elf_set_section_file_offset(strtab, off, true);
  if (off < 0) return false;
  d->output->next_file_pos = static_cast<uint64_t>(off);
  return quib_io_seek(output, static_cast<int64_t>(strtab->sh_offset), SEEK_SET) == 0 &&
         elf_strtab_emit(output, state->strtab);
}

// A group whose naming symbol is global was marked -2 by the input pass; its
// index is known once the global symbols are written.
bool resolve_group_signatures(quib* output) {
  for (quib_section* o = output->first_section; o; o = o->next) {
    elf_ishdr* hdr = &info_of(o)->own_hdr;
    if (hdr->sh_type != SHT_GROUP || hdr->sh_info != static_cast<uint32_t>(ELF_SYMTAB_NEEDED)) continue;
    quib_section* group = nullptr;
    for (quib_link_order* p = quib_section_extra_of(o).map_head; p && !group; p = p->next)
      if (p->kind == QUIB_LINK_ORDER_SECTION && p->input_section->owner) group = p->input_section;
    elf_link_sym* e = nullptr;
    if (group) {
      elf_file_data* d = elf_data(group->owner);
      uint64_t locals = d->symtab_hdr.sh_info, index = info_of(group)->own_hdr.sh_info;
      uint64_t total = d->symtab_hdr.sh_entsize ? d->symtab_hdr.sh_size / d->symtab_hdr.sh_entsize : 0;
      if (d->link_symbols && index >= locals && index < total) e = d->link_symbols[index - locals];
      while (e && (e->state == QUIB_LINK_INDIRECT || e->state == QUIB_LINK_WARNING))
        e = static_cast<elf_link_sym*>(e->link_target);
    }
    if (!e || e->symtab_index < 0) {
      return quib_invariant_failed();
    }
    hdr->sh_info = static_cast<uint32_t>(e->symtab_index);
  }
  return true;
}

}  // namespace

bool elf_link_adjust_merged_symbol_value(quib_link_sym* entry, void* data) {
  auto* output = static_cast<quib*>(data);
  if (entry->state != QUIB_LINK_DEFINED && entry->state != QUIB_LINK_DEFWEAK) return true;
  quib_section* s = entry->section;
  if (!(s->flags & QUIB_SEC_MERGE) || s->sec_info_type != QUIB_SEC_INFO_MERGE || quib_is_std_section(s)) return true;
  auto* record = quib_section_extra_of(s).merge_info.merge;
  if (!record) return true;
  entry->value = _quib_merged_section_offset(output, &entry->section, record, entry->value);
  return true;
}

void elf_link_final_link_free(quib* output, elf_final_link_state* state) {
  if (state->strtab) elf_strtab_free(state->strtab);
  state->strtab = nullptr;
  for (quib_section* o = output->first_section; o; o = o->next) {
    elf_section_info* info = elf_section_data(o);
    if (!info) continue;
    free(info->rel.link_symbols);
    free(info->rela.link_symbols);
    info->rel.link_symbols = nullptr;
    info->rela.link_symbols = nullptr;
  }
  if (elf_link_table* table = elf_link_table_of(state->link)) {
    free(table->output_symbol_buffer);
    table->output_symbol_buffer = nullptr;
    table->output_symbol_count = 0;
  }
}

namespace {

// What the passes of one final link share.
struct final_link_run {
  quib* output;
  quib_link_context* link;
  elf_link_table* table;
  const elf_backend_hooks* bed;
  elf_file_data* d;
  bool want_symbols;
  elf_final_link_state state;
  quib_hash_table local_names;
  scratch_sizes max;
  quib_section* attributes;  // the attributes section, written last
  // With .symtab: a symbol per link-table entry and per input local, the size
  // .symtab's buffer and .strtab are made for.
  uint64_t expected_symbols;
};

// The string table and the table of local names of --unique.
bool start_run(final_link_run& r) {
  r.state.link = r.link;
  r.state.output = r.output;
  // Sized so that a large .strtab is not grown (and copied) when the locals
  // come on top of the globals.
  r.expected_symbols = r.want_symbols ? r.table->table.count + input_locals(r.link, r.bed->class_table) : 0;
  r.state.strtab = r.want_symbols ? elf_strtab_create_for(r.expected_symbols) : elf_strtab_create();
  if (!r.state.strtab) return false;
  if (r.link->unique_symbol) {
    if (!quib_hash_table_init_default(&r.local_names, elf_link_new_local_name_count, sizeof(elf_local_name_entry)))
      return false;
    r.state.local_names = &r.local_names;
  }
  return true;
}

// Sections that are not written leave the output, the relocation counts and
// scratch sizes are gathered, and the file is laid out.
bool lay_out_file(final_link_run& r) {
  r.attributes = drop_unwritten_sections(r.output, r.bed);
  // A symbol moved off a dropped section takes its neighbours' addresses
  // before those of unloaded sections are cleared.
  bool merged_input = false;
  if (!count_relocs_and_sizes(r.output, r.link, r.max, merged_input)) return false;
  settle_symbols(&r.state, merged_input);
  clear_unallocated_addresses(r.output);
  quib_assert(!r.output->output_begun);
  r.output->symbol_count = r.want_symbols ? 1 : 0;
  if (!elf_compute_file_layout(r.output, r.link)) return false;
  if (r.d->symtab_index == 0) r.want_symbols = false;
  if (r.d->shndx_tables) r.state.symshndx_wanted = true;
  return true;
}

// Every input section relocated and written, with its local symbols.
bool relocate_inputs(final_link_run& r) {
  if (!allocate_output_relocs(r.output) || !start_symtab(&r.state, r.want_symbols, r.max.locals, r.expected_symbols))
    return false;
  allocate_scratch(&r.state, r.max);
  size_tls(r.output, r.table);
  if (r.link->packed_relative_relocs && r.bed->finish_relative_relocs && !r.bed->finish_relative_relocs(r.link)) {
    quib_link_error_message(r.link, "%F%P: %pB: failed to finish relative relocations\n", r.output);
    return false;
  }
  return input_pass(&r.state);
}

// Between the forced-local symbols and the global ones: the back end's extra
// locals, the count of locals in .symtab, the local .dynsym entries.
bool between_symbol_walks(final_link_run& r, elf_extsym_walk& walk) {
  if (r.want_symbols && r.bed->output_extra_local_symbols &&
      !r.bed->output_extra_local_symbols(r.output, r.link, &r.state, elf_link_output_symbol_callback))
    return false;
  if (r.want_symbols && r.d->symtab_hdr.sh_info == 0) r.d->symtab_hdr.sh_info = r.output->symbol_count;
  if (!finish_local_dynsyms(&r.state, r.table)) return false;
  walk.local_pass = false;
  return true;
}

// The global symbols into .symtab and .dynsym, then .strtab.  Both walks run
// even without .symtab: they also write .dynsym and report what shared
// libraries leave undefined.
bool write_symbols(final_link_run& r) {
  elf_extsym_walk walk{false, true, false, &r.state};
  // The second walk goes over the order the first kept, unless the step
  // between changed the table.  The first has nothing to write when the walk
  // before the layout found no forced-local entry in the table as it stands.
  bool no_forced_locals = r.state.no_forced_locals && r.link->link_table == r.table &&
                          r.table->table.generation == r.state.settled_generation;
  if (!no_forced_locals)
    quib_link_table_walk_ahead(r.table, elf_link_output_extsym, elf_link_output_extsym_ahead, &walk);
  if (walk.failed || !between_symbol_walks(r, walk)) return false;
  quib_link_table_walk_ahead(r.table, elf_link_output_extsym, elf_link_output_extsym_ahead, &walk);
  if (walk.failed) return false;
  if (r.want_symbols && r.bed->output_extra_symbols &&
      !r.bed->output_extra_symbols(r.output, r.link, &r.state, elf_link_output_symbol_callback))
    return false;
  elf_strtab_finalize(r.state.strtab);
  if (!elf_link_flush_output_symbols(&r.state)) return false;
  return r.output->symbol_count == 0 || write_strtab(&r.state);
}

// The output's .symtab read back as it now stands in the file.  The reader
// counts what it read into the file and moves its position; the output keeps
// its own count and position for the steps after this one.
int64_t read_output_symbols(quib* output, quib_symbol*** symbols) {
  uint32_t written = output->symbol_count;
  uint64_t position = quib_io_tell(output);
  int64_t count = quib_read_symbol_table(output, false, symbols);
  output->symbol_count = written;
  if (quib_io_seek(output, static_cast<int64_t>(position), SEEK_SET) != 0) {
    free(*symbols);
    *symbols = nullptr;
    return -1;
  }
  return count;
}

// The import library made a relocatable object of the output's kind whose
// symbols are the output's exported ones, each absolute at its address in the
// output.
bool fill_import_library(quib* output, quib_link_context* link, const elf_backend_hooks* bed, quib* implib) {
  // No relocations and not executable; not dynamic either, for the import
  // library of a shared object is no shared object itself.
  uint32_t flags = output->flags & ~uint32_t{QUIB_F_HAS_RELOCS | QUIB_F_EXEC | QUIB_F_DYNAMIC};
  if (!quib_format_set(implib, QUIB_FORMAT_OBJECT) || !quib_file_flags_set(implib, flags)) return false;
  if (!quib_file_set_arch_mach(implib, output->arch->arch, output->arch->machine) &&
      (output->target_defaulted || output->arch->arch != implib->arch->arch))
    return false;
  quib_symbol** symbols = nullptr;
  int64_t count = read_output_symbols(output, &symbols);
  if (count < 0) return false;
  std::unique_ptr<quib_symbol*, decltype(&free)> owned(symbols, free);
  if (!output->target->copy_private_header_data(output, implib)) return false;
  count = bed->filter_import_library_symbols ? bed->filter_import_library_symbols(output, link, symbols, count)
                                             : elf_keep_import_library_symbols(output, link, symbols, count);
  if (count == 0) return _quib_fail(QUIB_ERR_NO_SYMBOLS, "%pB: no symbol found for import library", implib);
  auto n = static_cast<uint64_t>(count);
  auto* copies = static_cast<elf_symbol*>(quib_pool_alloc(implib, n * sizeof(elf_symbol)));
  auto* table = static_cast<quib_symbol**>(quib_pool_alloc(implib, (n + 1) * sizeof(quib_symbol*)));
  if (!copies || !table) return false;
  for (uint64_t i = 0; i < n; i++) {
    elf_symbol* copy = &copies[i];
    *copy = *static_cast<elf_symbol*>(symbols[i]);
    copy->value += symbols[i]->section->vma;
    copy->section = quib_abs_section;
    copy->internal.st_shndx = SHN_ABS;
    copy->internal.st_value = copy->value;
    table[i] = copy;
  }
  table[n] = nullptr;
  // The private data last, so that it may look at the symbols it goes with.
  return quib_file_set_symbols(implib, table, static_cast<uint32_t>(n)) &&
         output->target->copy_private_file_data(output, implib);
}

// --out-implib: the import library written under its name, or discarded and
// the link failed.
bool write_import_library(final_link_run& r) {
  quib* implib = r.link->import_library;
  if (!implib) return true;
  r.link->import_library = nullptr;
  // Closing frees the descriptor; the message after a failed write needs its name.
  std::string name = implib->name;
  bool ok = fill_import_library(r.output, r.link, r.bed, implib);
  if (ok)
    ok = quib_close_file(implib);
  else
    quib_close_discarding_output(implib);
  if (!ok) _quib_report("%s: failed to generate import library", name.c_str());
  return ok;
}

// The relocations kept for the output (-r, --emit-relocs) sorted and written.
bool write_output_relocs(final_link_run& r) {
  for (quib_section* o = r.output->first_section; o; o = o->next) {
    if (!(o->flags & QUIB_SEC_RELOC)) continue;
    elf_section_info* info = info_of(o);
    bool sort = true, ok = true;
    if (info->rel.hdr) ok = elf_link_adjust_relocs(r.output, o, &info->rel, sort, r.link);
    if (ok && info->rela.hdr) ok = elf_link_adjust_relocs(r.output, o, &info->rela, sort, r.link);
    o->reloc_count = 0;
    if (!ok) return false;
  }
  return true;
}

// The families of linker-made sections finished and written, each under its
// own timer; then the .stab strings, the groups of a relocatable link and the
// CTF section.
bool write_linker_sections(final_link_run& r) {
  quib* output = r.output;
  quib_link_context* link = r.link;
  if (!elf_link_finish_families(output, link, r.table)) return false;
  if (r.table->stab_info && !_quib_stabs_write_strings(output, r.table->stab_info)) return false;
  if (!link->resolve_section_groups) {
    quib_assert(relocatable(link));
    bool failed = !resolve_group_signatures(output);
    quib_map_over_sections(output, elf_write_group_contents, &failed);
    if (failed) return false;
  }
  quib_link_ctf_emit(link, output);
  return true;
}

// The passes in order, each under the timer it names.
struct final_pass {
  const char* timer;
  bool (*run)(final_link_run& r);
};
constexpr final_pass final_passes[] = {
    {"file-layout", lay_out_file},
    {"input-pass", relocate_inputs},
    {"symbols", write_symbols},
    {nullptr, write_import_library},  // --out-implib, read back from .symtab
    {"output-relocs", write_output_relocs},
    {"linker-sections", write_linker_sections},
};

}  // namespace

bool quib_elf_final_link(quib* output, quib_link_context* link) {
  elf_link_table* table = elf_link_table_of(link);
  if (!table) return quib_link_table_missing();
  scoped_pass_timer whole("final-link");
  pass_timer_sequence pass(final_passes[0].timer);
  if (quib_link_pic(link)) output->flags |= QUIB_F_DYNAMIC;
  final_link_run r{};
  r.output = output;
  r.link = link;
  r.table = table;
  r.bed = elf_backend_of(output);
  r.d = elf_data(output);
  r.want_symbols = link->strip != QUIB_STRIP_ALL || relocatable(link) || link->emit_relocs;
  bool ok = start_run(r);
  for (size_t i = 0; i < std::size(final_passes); i++) {
    if (i > 0 && final_passes[i].timer) pass.next(final_passes[i].timer);
    if (ok) ok = final_passes[i].run(r);
  }
  elf_sframe_release(link);
  elf_link_final_link_free(output, &r.state);
  if (ok && r.attributes) ok = write_attributes(output, r.attributes);
  if (r.state.local_names) quib_hash_table_release(&r.local_names);
  return ok;
}
