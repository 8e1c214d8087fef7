// Reading an input section's relocations into elf_irela form, cached on the
// section while the link may keep memory; relocation cookies and the
// discarded-section predicates over them; the check-relocations pass; writing
// relocations into relocatable output; and the link-table walks and small
// helpers that garbage collection, SEC_MERGE and the dynamic tags use.
#include "quib/elflink/elflink-relocs.h"

#include <cstdlib>
#include <cstring>

#include "quib/core/arch.h"
#include "quib/core/io.h"
#include "quib/core/link-context.h"
#include "quib/core/memory.h"
#include "quib/core/messages.h"
#include "quib/core/quib.h"
#include "quib/core/section.h"
#include "quib/elf/elf-read.h"
#include "quib/link/linker.h"
#include "quib/link/merge.h"

namespace {

// Turns an input section's REL and RELA sections into one elf_irela array, which is cached on the
// section in the input's pool, heap-allocated, or placed in a reused scratch block. Cookies pair
// such an array with the input's symbols so the discarded-section predicates can walk relocations
// by offset. The check-relocations pass feeds each qualifying allocated section's relocations to
// the backend hook, and emit_output_relocs swaps relocations into the output's presized REL or
// RELA contents. The rest are link-table walk callbacks (vtables, GOT offsets, read-only dynamic
// relocations) and helpers for section values, names, SEC_MERGE and sorting. header_entries yields
// zero for a null header or a zero entry size.
uint64_t header_entries(const elf_ishdr* hdr) { return hdr && hdr->sh_entsize ? hdr->sh_size / hdr->sh_entsize : 0; }

// True only for ELF-flavoured object files with parsed ELF data; a null file or null target gives
// false.
bool is_elf_input(const quib* file) {
  return file && file->target && file->target->flavour == QUIB_FLAVOUR_ELF && file->format == QUIB_FORMAT_OBJECT &&
         file->format_data;
}

// Follows indirect and warning entries through link_target; a null link ends the walk with null.
quib_link_sym* followed(quib_link_sym* entry) {
  while (entry && (entry->state == QUIB_LINK_INDIRECT || entry->state == QUIB_LINK_WARNING)) entry = entry->link_target;
  return entry;
}

// The global entry of a relocation's symbol index, or null when the index
// names no entry of the input's global array.
elf_link_sym* global_entry(const elf_reloc_cookie* cookie, uint64_t index) {
  // Local indices and a missing global array give null. index - global_offset maps a symbol-table
  // index into the global array: with sh_info 5, index 7 is slot 2, while an unordered table has
  // offset 0.
  if (!cookie->global_symbols || index < cookie->global_offset) return nullptr;
  const elf_ishdr& symtab = elf_data(cookie->input)->symtab_hdr;
  uint64_t count = header_entries(&symtab);
  // Indices at or past the symbol table's entry count would read beyond the global array.
  if (index >= count) return nullptr;
  return static_cast<elf_link_sym*>(followed(cookie->global_symbols[index - cookie->global_offset]));
}

// Whether a relocation's symbol index goes through the global array.
bool is_global_index(const elf_reloc_cookie* cookie, uint64_t index) {
  // In an unordered table local_count covers every entry, so only the STB_LOCAL binding test picks
  // out the globals.
  return index >= cookie->local_count || !cookie->local_symbols ||
         elf_st_bind(cookie->local_symbols[index].st_info) != STB_LOCAL;
}

quib_section* local_section(const elf_reloc_cookie* cookie, uint64_t index) {
  // Null for indices beyond the read local symbols; otherwise the section for the symbol's
  // st_shndx.
  if (!cookie->local_symbols || index >= cookie->local_count) return nullptr;
  return elf_section_from_index(cookie->input, cookie->local_symbols[index].st_shndx);
}

// The local symbols a cookie holds that are not the input's cached ones.
bool symbols_owned_by_cookie(const elf_reloc_cookie* cookie, quib* input) {
  // Only a separately read array belongs to the cookie; one cached in symtab_hdr.contents stays
  // with the input.
  const elf_ishdr& symtab = elf_data(input)->symtab_hdr;
  return cookie->local_symbols && static_cast<void*>(cookie->local_symbols) != static_cast<void*>(symtab.contents);
}

}  // namespace

// ---- reading relocations ----

namespace {

// elf_link_read_relocs, or with a scratch block: both forms read into it,
// grown when the section needs more and kept for the next section.
elf_irela* read_relocs(quib* input, quib_link_context* link, quib_section* section, void* external, elf_irela* internal,
                       bool keep, elf_reloc_scratch* scratch) {
  elf_section_info* info = elf_section_data(section);
  // A cached array is returned as is, whatever external, internal or keep ask for, so callers must
  // not free it; elf_link_free_relocs checks for this.
  if (elf_section_extra(info).relocs) return elf_section_extra(info).relocs;
  // No relocations yields null without setting an error, which callers must tell apart from
  // failure.
  if (section->reloc_count == 0) return nullptr;
  // Refused once, with its message: refused again without one.
  if (elf_section_extra(info).relocs_refused) {
    quib_set_error(QUIB_ERR_BAD_VALUE);
    return nullptr;
  }
  const elf_class_table* ct = elf_backend_of(input)->class_table;
  const elf_ishdr* rel = info->rel.hdr;
  const elf_ishdr* rela = info->rela.hdr;
  // header_entries gives 0 for a missing header or zero sh_entsize, so a section may have only one
  // of REL and RELA.
  uint64_t rel_count = header_entries(rel);
  uint64_t rela_count = header_entries(rela);
  uint64_t rel_bytes = rel ? rel->sh_size : 0;
  uint64_t rela_bytes = rela ? rela->sh_size : 0;
  // Every count comes from the file: no more bytes than the file holds, and the
  // section's count (which callers walk) must be what its headers give.
  uint64_t bound = quib_io_size_limit(input);
  // Checked as rela_bytes > bound - rel_bytes so the sum cannot overflow: bound 100, rel 60 and
  // rela 50 fail because 50 > 40.
  if (bound && (rel_bytes > bound || rela_bytes > bound - rel_bytes)) {
    quib_set_error(QUIB_ERR_FILE_TRUNCATED);
    return nullptr;
  }
  // Each external entry expands to relocs_per_entry internal records, so the RELA records start at
  // rel_count * relocs_per_entry.
  uint64_t count = (rel_count + rela_count) * ct->relocs_per_entry;
  if (count != section->reloc_count)
    return _quib_fail(QUIB_ERR_BAD_VALUE,
                      "%pB: relocation count of section `%pA' does not match its relocation sections", input, section),
           nullptr;
  uint64_t internal_bytes = count * sizeof(elf_irela);
  // Scratch is used only when the caller supplies neither buffer. Internal records go first and
  // the raw bytes follow, so 10 records put external at 10 * sizeof(elf_irela). keep is forced
  // off, so the result is never cached and the next read into the same scratch overwrites it.
  if (scratch && !internal && !external) {
    uint64_t needed = internal_bytes + rel_bytes + rela_bytes;
    // The block only grows, and a smaller later section reuses it. If allocation fails, the old
    // block and size are left untouched.
    if (needed > scratch->size) {
      void* block = quib_heap_alloc(needed);
      if (!block) return nullptr;
      free(scratch->block);
      scratch->block = block;
      scratch->size = needed;
    }
    internal = static_cast<elf_irela*>(scratch->block);
    external = static_cast<uint8_t*>(scratch->block) + internal_bytes;
    keep = false;
  }
  elf_irela* allocated_internal = nullptr;
  if (!internal) {
    // The record that keeps the relocations, or the mark of their refusal,
    // is made before the block: a failed read gives the pool back to the
    // block, and with it whatever was allocated after it.
    if (keep) elf_section_extra_for(section);
    // Kept arrays come from the input's pool and count toward link->cache_size; others are heap
    // blocks the caller frees with elf_link_free_relocs.
    void* block = keep ? quib_pool_alloc(input, internal_bytes) : quib_heap_alloc(internal_bytes);
    if (!block) return nullptr;
    internal = allocated_internal = static_cast<elf_irela*>(block);
    if (keep && link) link->cache_size += internal_bytes;
  }
  void* allocated_external = nullptr;
  if (!external) {
    // A one-byte request stands in when both sizes are zero, so no zero-byte allocation is made; a
    // buffer allocated here is freed before returning.
    external = allocated_external = quib_heap_alloc(rel_bytes + rela_bytes ? rel_bytes + rela_bytes : 1);
    if (!external) goto fail;
  }
  // The RELA raw bytes follow the REL bytes in external, and the RELA records follow the REL
  // records in internal.
  if (rel && rel_bytes && !elf_link_read_reloc_section(input, section, rel, external, internal)) goto fail;
  if (rela && rela_bytes &&
      !elf_link_read_reloc_section(input, section, rela, static_cast<uint8_t*>(external) + rel_bytes,
                                   internal + rel_count * ct->relocs_per_entry))
    goto fail;
  free(allocated_external);
  // Only a fully read array is recorded on the section, so a failed read leaves no cache behind.
  if (keep) elf_section_extra_for(section)->relocs = internal;
  return internal;

// Only what this call allocated is released. Caller buffers and the scratch block stay as they
// are, and a pooled block also undoes its cache_size charge.
fail:
  free(allocated_external);
  if (allocated_internal) {
    if (keep) {
      quib_pool_release(input, allocated_internal);
      if (link) link->cache_size -= internal_bytes;
    } else {
      free(allocated_internal);
    }
  }
  return nullptr;
}

}  // namespace

// Reads into caller buffers when given and allocates otherwise; keep caches the array on the
// section for later calls, and a null link skips the cache_size accounting.
elf_irela* elf_link_read_relocs(quib* input, quib_link_context* link, quib_section* section, void* external,
                                elf_irela* internal, bool keep) {
  return read_relocs(input, link, section, external, internal, keep, nullptr);
}

// The array lives in scratch until the next read into it or elf_reloc_scratch_free, unless the
// section already had a cached array, which is returned instead.
elf_irela* elf_link_read_relocs_scratch(quib* input, quib_section* section, elf_reloc_scratch* scratch) {
  return read_relocs(input, nullptr, section, nullptr, nullptr, false, scratch);
}

// Leaves the scratch empty so a later read grows it again from zero.
void elf_reloc_scratch_free(elf_reloc_scratch* scratch) {
  free(scratch->block);
  scratch->block = nullptr;
  scratch->size = 0;
}

elf_irela* elf_link_read_relocs_plain(quib* input, quib_section* section, void* external, elf_irela* internal,
                                      bool keep) {
  return elf_link_read_relocs(input, nullptr, section, external, internal, keep);
}

void elf_link_free_relocs(quib_section* section, elf_irela* relocs) {
  // Null and the section's cached array are left alone; arrays that live in a scratch block must
  // not be passed here.
  if (relocs && relocs != elf_section_extra(section).relocs) free(relocs);
}

// ---- cookies ----

bool elf_link_cookie_read_symbols(elf_reloc_cookie* cookie, quib_link_context* link, quib* input) {
  // With an ordered table the first sh_info entries are local and globals start there; with an
  // unordered table every entry is treated as local and is_global_index tells globals apart by
  // binding.
  elf_file_data* d = elf_data(input);
  elf_ishdr* symtab = &d->symtab_hdr;
  const elf_class_table* ct = elf_backend_of(input)->class_table;
  cookie->input = input;
  cookie->global_symbols = d->link_symbols;
  cookie->unordered = d->symtab_unordered;
  if (cookie->unordered) {
    cookie->local_count = header_entries(symtab);
    cookie->global_offset = 0;
  } else {
    cookie->local_count = symtab->sh_info;
    cookie->global_offset = symtab->sh_info;
  }
  // A first-global index past the table's end would read symbols that are not there.
  if (cookie->local_count > header_entries(symtab)) cookie->local_count = header_entries(symtab);
  // The symbol index is r_info shifted right by 32 for ELF64 and by 8 for ELF32, so ELF32 r_info
  // 0x0502 gives index 5.
  cookie->symbol_shift = ct->elf_class == ELFCLASS64 ? 32 : 8;
  cookie->local_symbols = static_cast<elf_isym*>(static_cast<void*>(symtab->contents));
  // Symbols already cached in symtab_hdr.contents are reused; an empty local part needs no read
  // and may leave local_symbols null.
  if (cookie->local_symbols || cookie->local_count == 0) return true;
  // A table larger than the file fails before any buffer is made for it, so a
  // hostile size costs no allocation of that size (once for every section).
  uint64_t bound = quib_io_size_limit(input);
  // Dividing rather than multiplying keeps the comparison from overflowing.
  if (bound && cookie->local_count > bound / ct->sym_size) {
    quib_set_error(QUIB_ERR_FILE_TRUNCATED);
    quib_link_error_message(link, "%P%X: can not read symbols: %E\n");
    return false;
  }
  // Symbols kept for the link live in the input's pool and die with it.
  bool keep = quib_link_may_keep_memory(link);
  elf_isym* buffer = nullptr;
  if (keep) {
    buffer = static_cast<elf_isym*>(quib_pool_alloc(input, cookie->local_count * sizeof(elf_isym)));
    if (!buffer) return false;
  }
  // When not kept, buffer is null and the returned array belongs to the cookie, to be freed by
  // elf_link_cookie_free_symbols.
  cookie->local_symbols = quib_elf_get_elf_syms(input, symtab, cookie->local_count, 0, buffer, nullptr, nullptr);
  if (!cookie->local_symbols) {
    if (buffer) quib_pool_release(input, buffer);
    quib_link_error_message(link, "%P%X: can not read symbols: %E\n");
    return false;
  }
  if (keep) {
    // Caching in contents lets later cookies for any section of this input reuse the array instead
    // of reading again.
    symtab->contents = static_cast<uint8_t*>(static_cast<void*>(cookie->local_symbols));
    link->cache_size += cookie->local_count * 4;
  }
  return true;
}

bool elf_link_cookie_read_relocs(elf_reloc_cookie* cookie, quib_link_context* link, quib* input,
                                 quib_section* section) {
  // No relocations gives an empty walk range, not an error, unlike elf_link_read_relocs, which
  // returns null here.
  if (section->reloc_count == 0) {
    cookie->relocs = cookie->reloc = cookie->reloc_end = nullptr;
    return true;
  }
  cookie->relocs = elf_link_read_relocs(input, link, section, nullptr, nullptr, quib_link_may_keep_memory(link));
  if (!cookie->relocs) return false;
  cookie->reloc = cookie->relocs;
  // reloc_end is one past the last record, and the predicates advance reloc between the two.
  cookie->reloc_end = cookie->relocs + section->reloc_count;
  return true;
}

bool elf_link_cookie_init(elf_reloc_cookie* cookie, quib_link_context* link, quib_section* section) {
  quib* input = section->owner;
  if (!elf_link_cookie_read_symbols(cookie, link, input)) return false;
  // Symbols read for this cookie are given back when the relocations fail, so a false return
  // leaves nothing to free.
  if (!elf_link_cookie_read_relocs(cookie, link, input, section)) {
    elf_link_cookie_free_symbols(cookie, input);
    return false;
  }
  return true;
}

void elf_link_cookie_free_symbols(elf_reloc_cookie* cookie, quib* input) {
  // Afterwards local_symbols is null even when the array was the input's cached one, which is not
  // freed.
  if (symbols_owned_by_cookie(cookie, input)) free(cookie->local_symbols);
  cookie->local_symbols = nullptr;
}

void elf_link_cookie_free_relocs(elf_reloc_cookie* cookie, quib_section* section) {
  elf_link_free_relocs(section, cookie->relocs);
  cookie->relocs = cookie->reloc = cookie->reloc_end = nullptr;
}

// Relocations are released before symbols; section->owner must be the input whose symbols the
// cookie read, or the cache comparison is made against the wrong table.
void elf_link_cookie_free(elf_reloc_cookie* cookie, quib_section* section) {
  elf_link_cookie_free_relocs(cookie, section);
  elf_link_cookie_free_symbols(cookie, section->owner);
}

// ---- discarded sections ----

bool elf_link_section_discarded(const quib_section* section) {
  // A section is discarded when it is not absolute itself but was mapped to the absolute section;
  // merge and just-symbols sections are never treated as discarded here.
  return !quib_is_abs_section(section) && section->output_section && quib_is_abs_section(section->output_section) &&
         section->sec_info_type != QUIB_SEC_INFO_MERGE && section->sec_info_type != QUIB_SEC_INFO_JUST_SYMS;
}

bool elf_link_reloc_in_discarded(uint64_t offset, elf_reloc_cookie* cookie) {
  // Unordered relocations restart from the first on each call. Ordered ones resume where the
  // previous call stopped, so callers must ask for offsets in ascending order.
  if (cookie->unordered) cookie->reloc = cookie->relocs;
  for (; cookie->reloc < cookie->reloc_end; cookie->reloc++) {
    const elf_irela* r = cookie->reloc;
    // In ordered mode the first relocation past offset ends the search, and reloc stays there for
    // the next call.
    if (!cookie->unordered && r->r_offset > offset) return false;
    if (r->r_offset != offset) continue;
    uint64_t index = r->r_info >> cookie->symbol_shift;
    // Symbol index 0, the null symbol, is reported as discarded.
    if (index == 0) return true;
    if (is_global_index(cookie, index)) {
      elf_link_sym* entry = global_entry(cookie, index);
      // An unresolved or undefined global never counts as discarded.
      if (!entry || !quib_link_sym_defined(entry)) return false;
      quib_section* s = entry->section;
      // Only the first relocation at offset is judged. A global counts as discarded when it is
      // defined in another input, when its section has a kept_section, or when its section is
      // discarded.
      return s->owner != cookie->input || quib_section_extra_of(s).kept_section || elf_link_section_discarded(s);
    }
    quib_section* s = local_section(cookie, index);
    // A local counts as discarded when its section has a kept_section or is itself discarded; an
    // unknown section does not.
    return s && (quib_section_extra_of(s).kept_section || elf_link_section_discarded(s));
  }
  return false;
}

bool elf_link_reloc_in_discarded_cb(uint64_t offset, void* cookie) {
  // Callback form for walkers that carry the cookie as void*.
  return elf_link_reloc_in_discarded(offset, static_cast<elf_reloc_cookie*>(cookie));
}

quib_section* elf_link_reloc_symbol_section(elf_reloc_cookie* cookie, uint64_t symbol_index, bool discard) {
  // A global yields its section only when that section is discarded. A local always yields its
  // section unless discard asks for discarded ones only.
  if (is_global_index(cookie, symbol_index)) {
    elf_link_sym* entry = global_entry(cookie, symbol_index);
    if (entry && quib_link_sym_defined(entry) && elf_link_section_discarded(entry->section)) return entry->section;
    return nullptr;
  }
  quib_section* s = local_section(cookie, symbol_index);
  if (s && discard && !elf_link_section_discarded(s)) return nullptr;
  return s;
}

// ---- the check-relocations pass ----

bool elf_link_same_target_vector(const quib_target* input, const quib_target* output) { return input == output; }

bool elf_link_relocs_compatible(const quib_target* input, const quib_target* output) {
  // Different targets are compatible only when both have ELF backend hooks that agree on arch,
  // target id and the relocs_compatible hook.
  if (input == output) return true;
  const elf_backend_hooks* a = input->elf_backend;
  const elf_backend_hooks* b = output->elf_backend;
  return a && b && a->arch == b->arch && a->target_id == b->target_id && a->relocs_compatible == b->relocs_compatible;
}

bool elf_link_check_relocs(quib* input, quib_link_context* link) {
  const elf_backend_hooks* bed = elf_backend_of(input);
  // Dynamic objects, non-ELF inputs and backends without a check_relocs hook are skipped as
  // success.
  if (!bed || !bed->check_relocs || (input->flags & QUIB_F_DYNAMIC) || !is_elf_input(input)) return true;
  elf_link_table* table = elf_link_table_of(link);
  // An input whose target id differs from the hash table's, or whose relocations do not suit the
  // output, is also skipped without error.
  if (!table || elf_data(input)->target_id != table->table_id) return true;
  if (!elf_backend_relocs_compatible(bed, input->target, link->output->target)) return true;
  bool strip_debug = link->strip == QUIB_STRIP_DEBUGGER || link->strip == QUIB_STRIP_ALL;
  for (quib_section* s = input->first_section; s; s = s->next) {
    // Only allocated sections with relocations are checked. Excluded sections, debug sections
    // under debugger or full stripping, and sections with an absolute output are passed over.
    if (!(s->flags & QUIB_SEC_ALLOC) || !(s->flags & QUIB_SEC_RELOC) || (s->flags & QUIB_SEC_EXCLUDE) ||
        s->reloc_count == 0 || (strip_debug && (s->flags & QUIB_SEC_DEBUGGING)) ||
        (s->output_section && quib_is_abs_section(s->output_section)))
      continue;
    // Read into one reused block, not kept: the input pass reads them again
    // into its own buffers, and keeping every allocated section's
    // relocations until then cost their memory (24 bytes each).
    elf_irela* relocs = elf_link_read_relocs_scratch(input, s, &table->reloc_scratch);
    // The first failure to read or check stops the pass with false; the scratch block stays in the
    // table for reuse.
    if (!relocs || !bed->check_relocs(input, link, s, relocs)) return false;
  }
  return true;
}

// ---- relocatable output ----

bool elf_link_emit_output_relocs(quib* output, quib_section* section, elf_ishdr* reloc_hdr, elf_irela* relocs,
                                 elf_link_sym**) {
  const elf_class_table* ct = elf_backend_of(output)->class_table;
  elf_section_info* out = elf_section_data(section->output_section);
  elf_reloc_data* data;
  void (*swap_out)(quib*, const elf_irela*, uint8_t*);
  // Entries go to whichever of the output section's REL or RELA data has the input header's entry
  // size, REL tried first; if neither matches, it is a format error.
  if (out->rel.hdr && out->rel.hdr->sh_entsize == reloc_hdr->sh_entsize) {
    data = &out->rel;
    swap_out = ct->rel_out;
  } else if (out->rela.hdr && out->rela.hdr->sh_entsize == reloc_hdr->sh_entsize) {
    data = &out->rela;
    swap_out = ct->rela_out;
  } else {
    return _quib_fail(QUIB_ERR_WRONG_FORMAT, "%pB: relocation size mismatch in %pB section %pA", output, section->owner,
                      section);
  }
  uint64_t entsize = data->hdr->sh_entsize;
  // Entries are counted from reloc_hdr, and each takes relocs_per_entry internal records, read
  // from i * relocs_per_entry.
  uint64_t count = header_entries(reloc_hdr);
  // The output's relocation sections were sized for every entry; never write past them.
  uint64_t room = entsize ? data->hdr->sh_size / entsize : 0;
  // data->count <= room is checked first, so room - data->count cannot wrap: with room 8 and 6
  // entries written, 3 more fails.
  if (!data->hdr->contents || data->count > room || count > room - data->count) {
    quib_set_error(QUIB_ERR_BAD_VALUE);
    return false;
  }
  uint8_t* dst = data->hdr->contents + data->count * entsize;
  for (uint64_t i = 0; i < count; i++, dst += entsize) swap_out(output, &relocs[i * ct->relocs_per_entry], dst);
  // data->count is the running number of entries written, so the next section appends after these.
  data->count += static_cast<uint32_t>(count);
  return true;
}

// ---- garbage-collection walks ----

elf_link_sym* elf_vtable_no_parent() {
  // A single static entry compared only by address, used as a sentinel parent.
  static elf_link_sym marker{};
  return &marker;
}

namespace {

elf_vtable_info* vtable_of(elf_link_sym* entry) {
  // Start/stop symbols hold no vtable; for others the extra field is read as vtable data.
  return entry->start_stop ? nullptr : static_cast<elf_vtable_info*>(elf_link_extra(entry).vtable_or_section);
}

uint32_t file_align_log2(const elf_link_sym* entry) {
  const elf_backend_hooks* bed =
      quib_link_sym_defined(entry) && entry->section->owner ? elf_backend_of(entry->section->owner) : nullptr;
  // Slot size in log2 bytes comes from the defining file's backend class table, falling back to
  // the ELF32 table for undefined entries or when no backend is found.
  return (bed ? bed->class_table : &elf32_class_table)->file_align_log2;
}

}  // namespace

bool elf_link_gc_propagate_vtable_entries(quib_link_sym* link_entry, void* ok) {
  auto* entry = static_cast<elf_link_sym*>(link_entry);
  elf_vtable_info* vt = vtable_of(entry);
  // There is nothing to inherit without a real parent.
  if (!vt || !vt->parent || vt->parent == elf_vtable_no_parent()) return true;
  // used[-1] is the slot before the array. Setting it true records that this vtable has merged its
  // parent's marks, so each vtable is merged once.
  if (vt->used && vt->used[-1]) return true;
  // The parent is finished first, so its marks already include those of its own ancestors.
  elf_link_gc_propagate_vtable_entries(vt->parent, ok);
  elf_vtable_info* parent = vtable_of(vt->parent);
  if (!parent) return true;
  // Without marks of its own, the child shares the parent's array and size outright.
  if (!vt->used) {
    vt->used = parent->used;
    vt->size = parent->size;
    return true;
  }
  vt->used[-1] = true;
  if (!parent->used) return true;
  uint32_t shift = file_align_log2(entry);
  // A parent larger than this vtable marks only the slots this one has.
  uint64_t n = parent->size >> shift;
  if (n > vt->size >> shift) n = vt->size >> shift;
  for (uint64_t i = 0; i < n; i++)
    if (parent->used[i]) vt->used[i] = true;
  return true;
}

bool elf_link_gc_smash_vtentry_relocs(quib_link_sym* link_entry, void* ok) {
  auto* entry = static_cast<elf_link_sym*>(link_entry);
  elf_vtable_info* vt = vtable_of(entry);
  // Only entries with vtable data and a parent record are processed.
  if (!vt || !vt->parent) return true;
  quib_assert(quib_link_sym_defined(entry));
  // When the assertion is compiled out, an undefined entry is skipped.
  if (!quib_link_sym_defined(entry)) return true;
  quib_section* s = entry->section;
  if (s->reloc_count == 0 || !is_elf_input(s->owner)) return true;
  // Read with keep, so the cached array is changed in place and later readers see the cleared
  // entries.
  elf_irela* relocs = elf_link_read_relocs_plain(s->owner, s, nullptr, nullptr, true);
  if (!relocs) {
    *static_cast<bool*>(ok) = false;
    return false;
  }
  uint32_t shift = file_align_log2(entry);
  uint64_t start = entry->value;
  uint64_t end = start + vt->size;
  for (elf_irela* r = relocs; r < relocs + s->reloc_count; r++) {
    // Relocations inside [value, value + size) whose slot is not marked used are zeroed, so with
    // shift 3 an offset of value + 16 checks slot 2; with no used array, every relocation in range
    // is cleared.
    if (r->r_offset < start || r->r_offset >= end) continue;
    if (vt->used && r->r_offset - start < vt->size && vt->used[(r->r_offset - start) >> shift]) continue;
    r->r_offset = 0;
    r->r_info = 0;
    r->r_addend = 0;
  }
  return true;
}

bool elf_link_gc_assign_got_offset(quib_link_sym* link_entry, void* data) {
  auto* entry = static_cast<elf_link_sym*>(link_entry);
  auto* state = static_cast<elf_got_offset_state*>(data);
  // An entry with a positive refcount gets the running GOT offset and advances it by the backend's
  // element size; the others get all ones.
  if (entry->got.refcount > 0) {
    quib* output = state->link->output;
    const elf_backend_hooks* bed = elf_backend_of(output);
    entry->got.offset = state->got_offset;
    state->got_offset += elf_backend_got_elt_size(bed, output, state->link, entry, nullptr, 0);
  } else {
    entry->got.offset = ~uint64_t{0};
  }
  return true;
}

quib_section* elf_link_gc_mark_debug_reloc(quib_section* section, quib_link_context*, elf_irela*, elf_link_sym* entry,
                                           elf_isym* symbol) {
  // For a global, only a defined symbol in a debugging section yields that section; for a local,
  // the section of st_shndx is returned only if it is a debugging section.
  if (entry) {
    if (quib_link_sym_defined(entry) && (entry->section->flags & QUIB_SEC_DEBUGGING)) return entry->section;
    return nullptr;
  }
  if (!symbol) return nullptr;
  quib_section* s = elf_section_from_index(section->owner, symbol->st_shndx);
  return s && (s->flags & QUIB_SEC_DEBUGGING) ? s : nullptr;
}

// ---- small helpers ----

bool elf_link_complex_section_value(const char* name, quib_section* first, uint64_t* value, quib* output) {
  // An exact name match anywhere in the list wins over the .end form.
  for (quib_section* s = first; s; s = s->next)
    if (strcmp(s->name, name) == 0) {
      *value = s->vma;
      return true;
    }
  for (quib_section* s = first; s; s = s->next) {
    size_t length = strlen(s->name);
    // A name of the form <section>.end gives that section's end, vma plus size divided by octets
    // per byte: size 8 with 2 octets per byte ends at vma + 4. A zero divisor counts as one.
    if (strncmp(s->name, name, length) == 0 && strcmp(name + length, ".end") == 0) {
      uint32_t octets = quib_file_octets_per_byte(output, s);
      *value = s->vma + s->size / (octets ? octets : 1);
      return true;
    }
  }
  return false;
}

const char* elf_link_reloc_section_name(quib* file, const char* section_name, bool rela) {
  // A null name yields null. Otherwise the result is a pooled copy of .rel or .rela followed by
  // the name, so .text becomes .rela.text, and it lives as long as file's pool.
  if (!section_name) return nullptr;
  const char* prefix = rela ? ".rela" : ".rel";
  size_t prefix_length = strlen(prefix);
  size_t length = strlen(section_name);
  auto* name = static_cast<char*>(quib_pool_alloc(file, prefix_length + length + 1));
  if (!name) return nullptr;
  memcpy(name, prefix, prefix_length);
  memcpy(name + prefix_length, section_name, length + 1);
  return name;
}

bool elf_link_merge_sections(quib* output, quib_link_context* link) {
  elf_link_table* table = elf_link_table_of(link);
  if (!table) return quib_link_table_missing();
  uint8_t output_class = elf_backend_of(output)->class_table->elf_class;
  for (quib* input = link->first_input; input; input = input->next_input) {
    // Only relocatable ELF inputs of the output's ELF class take part; dynamic objects are
    // skipped.
    if ((input->flags & QUIB_F_DYNAMIC) || !is_elf_input(input) ||
        elf_data(input)->ehdr.e_ident[EI_CLASS] != output_class)
      continue;
    // Any failed add stops the whole merge with false.
    auto add = [&](quib_section* s) { return _quib_add_input_merge_section(output, &table->merge_groups, s); };
    // A file read from headers lists its merge sections; any other is walked whole.
    elf_file_data* d = elf_data(input);
    if (d->merge_sections_listed) {
      for (elf_section_link* l = d->merge_sections; l; l = l->next)
        if (!add(l->section)) return false;
    } else {
      for (quib_section* s = input->first_section; s; s = s->next)
        if (!add(s)) return false;
    }
  }
  // Merging runs only when at least one section joined a group.
  if (table->merge_groups) _quib_merge_sections(output, link, table->merge_groups, elf_link_clear_merge_marking);
  return true;
}

quib_section* elf_link_readonly_dynreloc_section(elf_link_sym* entry) {
  // Returns the first section holding dynamic relocations for entry whose output section is
  // read-only, or null.
  for (elf_dyn_reloc_count* p = elf_link_extra(entry).dyn_relocs; p; p = p->next) {
    quib_section* out = p->section->output_section;
    if (out && (out->flags & QUIB_SEC_READONLY)) return p->section;
  }
  return nullptr;
}

bool elf_link_check_readonly_dynrelocs(quib_link_sym* link_entry, void* data) {
  auto* entry = static_cast<elf_link_sym*>(link_entry);
  // Indirect entries are skipped.
  if (entry->state == QUIB_LINK_INDIRECT) return true;
  quib_section* s = elf_link_readonly_dynreloc_section(entry);
  if (!s) return true;
  auto* link = static_cast<quib_link_context*>(data);
  link->dt_flags |= ELF_DF_TEXTREL;
  quib_link_map_message(link, "%pB: dynamic relocation against `%pT' in read-only section `%pA'\n", s->owner,
                        entry->string, s);
  if (link->textrel_check)
    quib_link_error_message(link, "%P: %pB: warning: relocation against `%s' in read-only section `%pA'\n", s->owner,
                            entry->string, s);
  // After setting TEXTREL and reporting, it returns false once a read-only relocation is found.
  return false;
}

quib_hash_entry* elf_link_new_local_name_count(quib_hash_entry* entry, quib_hash_table* table, const char* name) {
  // An entry is allocated from the table only when the caller passes none, and its counters start
  // at zero.
  if (!entry) entry = static_cast<quib_hash_entry*>(quib_hash_table_alloc(table, sizeof(elf_local_name_entry)));
  if (!entry) return nullptr;
  entry = quib_hash_entry_init_base(entry, table, name);
  if (!entry) return nullptr;
  auto* e = static_cast<elf_local_name_entry*>(entry);
  e->count = 0;
  e->length = 0;
  return e;
}

int elf_link_isym_by_section_compare(const void* a, const void* b) {
  const elf_isym* x = *static_cast<const elf_isym* const*>(a);
  const elf_isym* y = *static_cast<const elf_isym* const*>(b);
  // Symbols are ordered by section index, then by their addresses in the array, so ties keep array
  // order and the result is deterministic.
  if (x->st_shndx != y->st_shndx) return x->st_shndx < y->st_shndx ? -1 : 1;
  return x < y ? -1 : x > y ? 1 : 0;
}

// Each key reader takes the first 32 or 64 bits of an external relocation, which in ELF is
// r_offset, in the given byte order.
uint64_t elf_link_reloc_key32_le(const void* reloc) { return quib_get_le32(reloc); }
uint64_t elf_link_reloc_key32_be(const void* reloc) { return quib_get_be32(reloc); }
uint64_t elf_link_reloc_key64_le(const void* reloc) { return quib_get_le64(reloc); }
uint64_t elf_link_reloc_key64_be(const void* reloc) { return quib_get_be64(reloc); }
