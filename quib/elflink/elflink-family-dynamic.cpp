// The .dynamic family: .dynamic and _DYNAMIC made in the holder, entries
// added while the link is sized (strings by their .dynstr index), and at the
// end the entries whose values are the other families' addresses and sizes or
// offsets into the finished .dynstr, the target's own entries and the
// DT_TEXTREL check, before the table is written into the output.
#include <algorithm>
#include <cstring>
#include <span>

#include "quib/core/link-context.h"
#include "quib/core/memory.h"
#include "quib/core/quib.h"
#include "quib/core/section.h"
#include "quib/elf/elf-dynamic-tags.h"
#include "quib/elf/elf-strtab.h"
#include "quib/elflink/elflink-dynamic.h"
#include "quib/elflink/elflink-families.h"
#include "quib/elflink/elflink-relocs.h"

namespace {

// Makes .dynamic in the holder with the holder style's flags and alignment, then defines _DYNAMIC
// on it; the symbol needs the section to exist, and failing either step fails the creation.
bool create(quib* holder, quib_link_context* link, elf_link_table* table) {
  const elf_holder_style style = elf_link_holder_style(holder, link);
  table->sections.dynamic = elf_link_add_holder_section(holder, ".dynamic", style.flags, style.align_power);
  if (!table->sections.dynamic) return false;
  table->dynamic_sym = elf_link_define_linkage_symbol(holder, link, table->sections.dynamic, "_DYNAMIC");
  return table->dynamic_sym != nullptr;
}

// The family section an address entry names, with its name for messages.
struct linker_made {
  const char* name;
  quib_section* section;
};
// Any tag not listed falls to .gnu.version, so only the seven address tags may be passed;
// fix_dynamic sends DT_VERSYM through the default branch.
linker_made linker_made_section(const elf_link_table* table, uint64_t tag) {
  const elf_linker_sections& m = table->sections;
  switch (tag) {
    case DT_HASH:
      return {".hash", m.hash};
    case DT_GNU_HASH:
      return {".gnu.hash", m.gnu_hash};
    case DT_STRTAB:
      return {".dynstr", m.dynstr};
    case DT_SYMTAB:
      return {".dynsym", m.dynsym};
    case DT_VERDEF:
      return {".gnu.version_d", m.verdef};
    case DT_VERNEED:
      return {".gnu.version_r", m.verneed};
    default:
      return {".gnu.version", m.versym};
  }
}

// Where the output's dynamic relocations of one type (SHT_RELA or SHT_REL)
// lie, without the PLT's where the target counts them apart.
struct reloc_extent {
  uint64_t address;
  uint64_t size;
};
// Adds up the sizes of every allocated output section of the given type, starting at index 1 to
// skip the null header, and keeps the lowest address. For example, sections at 0x400 (size 0x30)
// and 0x430 (size 0x18) give address 0x400 and size 0x48.
reloc_extent dynamic_reloc_extent(quib* output, const elf_link_table* table, uint32_t type) {
  const elf_backend_hooks* bed = elf_backend_of(output);
  elf_file_data* d = elf_data(output);
  reloc_extent extent{0, 0};
  bool any = false;
  for (uint32_t k = 1; k < d->shdr_count; k++) {
    elf_ishdr* h = d->shdrs[k];
    if (h->sh_type != type || !(h->sh_flags & SHF_ALLOC)) continue;
    extent.size += h->sh_size;
    if (!any || h->sh_addr < extent.address) extent.address = h->sh_addr;
    any = true;
  }
  quib_section* plt_rel = table->sections.rel_plt;
  // Where the target counts PLT relocations apart, the .rel.plt bytes come off the size. If
  // nothing is left, the address becomes 0. If the PLT relocations start at the lowest address,
  // the extent begins just past them: 0x400 with 0x18 of PLT relocations becomes 0x418.
  if (bed->flags.dynamic_relsz_excludes_plt && plt_rel && plt_rel->output_section) {
    uint64_t plt_size = plt_rel->size, plt_start = plt_rel->output_section->vma + plt_rel->output_offset;
    extent.size -= plt_size;
    if (extent.size == 0)
      extent.address = 0;
    else if (extent.address == plt_start)
      extent.address += plt_size;
  }
  return extent;
}

// The .dynamic fix-ups.
bool fix_dynamic(elf_family_pass* pass) {
  quib* output = pass->output;
  quib_link_context* link = pass->link;
  elf_link_table* table = pass->table;
  quib_section* relr = table->sections.relr;
  const elf_dynamic_relocs_result& sorted = elf_link_dynamic_relocs_result(table);
  uint64_t relr_entsize = sorted.relr_entsize;
  const uint64_t relative_count = sorted.relative_count;
  const uint32_t sorted_type = sorted.sorted_type;
  const elf_backend_hooks* bed = elf_backend_of(output);
  const elf_class_table* ct = bed->class_table;
  quib_section* dyn = table->sections.dynamic;
  quib_assert(dyn != nullptr);
  // A missing table returns false once the assert has fired. A table without contents has nothing
  // to fix and counts as success.
  if (!dyn || !dyn->contents) return dyn != nullptr;
  // No relocation tags where no relocations are left: readers cannot parse
  // a table at address 0.
  for (uint32_t type : {SHT_RELA, SHT_REL})
    if (dynamic_reloc_extent(output, table, type).size == 0) {
      const uint64_t tags[] = {type == SHT_RELA ? DT_RELA : DT_REL, type == SHT_RELA ? DT_RELASZ : DT_RELSZ,
                               type == SHT_RELA ? DT_RELAENT : DT_RELENT};
      elf_link_drop_dynamic_entries(output, dyn, tags);
    }
  // The count is taken after the drop. Dropping leaves the size alone and refills the tail with
  // DT_NULL, so the drop cannot change the number of entries.
  uint64_t entries = dyn->size / ct->dyn_size;
  // With no relative count, or no sorted section, no spare DT_NULL is spent on DT_RELCOUNT or
  // DT_RELACOUNT.
  bool relcount_done = relative_count == 0 || sorted_type == 0;
  // The last DT_NULL always stays: the table must stay terminated.
  uint64_t last_null = entries;
  // Scans backward for the final DT_NULL; any DT_NULL before it is a spare slot that can be filled
  // below.
  for (uint64_t i = entries; i-- > 0;) {
    elf_idyn e;
    ct->dyn_in(output, dyn->contents + i * ct->dyn_size, &e);
    if (e.d_tag == DT_NULL) {
      last_null = i;
      break;
    }
  }
  auto report = [&](const char* format, const char* name) { quib_link_error_message(link, format, name); };
  for (uint64_t i = 0; i < entries; i++) {
    uint8_t* place = dyn->contents + i * ct->dyn_size;
    elf_idyn e;
    ct->dyn_in(output, place, &e);
    const char* name = nullptr;
    switch (e.d_tag) {
      case DT_NULL:
        // The terminator is rewritten unchanged. The first spare becomes the relative count, typed
        // by the sorted section. A later spare that has two more slots before the terminator takes
        // the RELR triple. With last_null 10 and i 7, slots 7 to 9 are used and 10 stays. Adding 2
        // to i skips the slots just written.
        if (i == last_null) break;
        if (!relcount_done) {
          e.d_tag = sorted_type == SHT_REL ? DT_RELCOUNT : DT_RELACOUNT;
          e.d_val = relative_count;
          relcount_done = true;
        } else if (relr_entsize && relr && i + 3 <= last_null) {
          elf_idyn a{DT_RELR, relr->output_section->vma + relr->output_offset};
          elf_idyn b{DT_RELRSZ, relr->size};
          elf_idyn c{DT_RELRENT, relr_entsize};
          ct->dyn_out(output, &a, place);
          ct->dyn_out(output, &b, place + ct->dyn_size);
          ct->dyn_out(output, &c, place + 2 * ct->dyn_size);
          relr_entsize = 0;
          i += 2;
          continue;
        }
        break;
      case DT_INIT:
      case DT_FINI: {
        // The value changes only when the named function is defined. A definition whose section
        // has no output section gives 0. Otherwise the entry keeps the value it was added with.
        const char* fn = e.d_tag == DT_INIT ? link->init_function : link->fini_function;
        quib_link_sym* h = fn ? quib_link_table_lookup(link->link_table, fn, false, false, true) : nullptr;
        if (h && (h->state == QUIB_LINK_DEFINED || h->state == QUIB_LINK_DEFWEAK)) {
          quib_section* o = h->section->output_section;
          e.d_val = o ? h->value + h->section->output_offset + o->vma : 0;
        }
        break;
      }
      case DT_PREINIT_ARRAYSZ:
        name = ".preinit_array";
        goto array_size;
      case DT_INIT_ARRAYSZ:
        name = ".init_array";
        goto array_size;
      case DT_FINI_ARRAYSZ:
        name = ".fini_array";
      // Both size tags and address tags share one lookup through these labels. A missing section
      // ends the fix-ups with an error, while an empty one only warns.
      array_size : {
        quib_section* o = quib_section_by_name(output, name);
        if (!o) {
          report("could not find section %s", name);
          return false;
        }
        if (o->size == 0) report("warning: %s section has zero size", name);
        e.d_val = o->size;
        break;
      }
      case DT_PREINIT_ARRAY:
        name = ".preinit_array";
        goto array_address;
      case DT_INIT_ARRAY:
        name = ".init_array";
        goto array_address;
      case DT_FINI_ARRAY:
        name = ".fini_array";
      array_address : {
        quib_section* o = quib_section_by_name(output, name);
        if (!o) {
          report("could not find section %s", name);
          return false;
        }
        e.d_val = o->vma;
        break;
      }
      case DT_HASH:
      case DT_GNU_HASH:
      case DT_STRTAB:
      case DT_SYMTAB:
      case DT_VERDEF:
      case DT_VERNEED:
      case DT_VERSYM: {
        linker_made made = linker_made_section(table, e.d_tag);
        name = made.name;
        quib_section* s = made.section;
        // A section placed in the absolute section counts as not found, since it has no address to
        // give.
        if (!s || !s->output_section || quib_is_abs_section(s->output_section)) {
          report("could not find section %s", name);
          return false;
        }
        // A family section whose output became a note cannot be addressed by the entry, so the
        // link fails with a non-representable-section error.
        if (elf_section_data(s->output_section)->own_hdr.sh_type == SHT_NOTE) {
          report("warning: section '%s' is being made into a note", name);
          quib_set_error(QUIB_ERR_NONREPRESENTABLE_SECTION);
          return false;
        }
        e.d_val = s->output_section->vma + s->output_offset;
        break;
      }
      case DT_REL:
      case DT_RELSZ:
      case DT_RELA:
      case DT_RELASZ: {
        // DT_REL and DT_RELSZ measure SHT_REL sections and the RELA tags measure SHT_RELA ones;
        // the size tags take the extent's size and the others its address.
        uint32_t type = e.d_tag == DT_REL || e.d_tag == DT_RELSZ ? SHT_REL : SHT_RELA;
        reloc_extent extent = dynamic_reloc_extent(output, table, type);
        e.d_val = e.d_tag == DT_RELSZ || e.d_tag == DT_RELASZ ? extent.size : extent.address;
        break;
      }
      // Every other tag already holds its final value and is not written back.
      default:
        continue;
    }
    ct->dyn_out(output, &e, place);
  }
  return true;
}

// Only the first DT_TEXTREL is reported. A textrel_check of 2 makes it an error through %X; any
// other nonzero value warns, with the wording chosen by the output kind.
void check_textrel(quib* output, quib_link_context* link, const quib_section* dyn) {
  const elf_class_table* ct = elf_backend_of(output)->class_table;
  for (uint64_t i = 0; dyn && dyn->contents && i + ct->dyn_size <= dyn->size; i += ct->dyn_size) {
    elf_idyn e;
    ct->dyn_in(output, dyn->contents + i, &e);
    if (e.d_tag != DT_TEXTREL) continue;
    const char* format = link->textrel_check == 2 ? "%P%X: read-only segment has dynamic relocations\n"
                         : link->output_kind == QUIB_OUTPUT_SHARED
                             ? "%P: warning: creating DT_TEXTREL in a shared object\n"
                         : link->output_kind == QUIB_OUTPUT_PIE ? "%P: warning: creating DT_TEXTREL in a PIE\n"
                                                                : "%P: warning: creating DT_TEXTREL in a PDE\n";
    quib_link_error_message(link, format);
    return;
  }
}

// One DT_NULL to end the table and the spare ones asked for.
bool size(elf_family_sizing* sizing) {
  // Adds spare_dynamic_tags plus one DT_NULL entries. With 3 spares, four are added: the last ends
  // the table and the others are the slots fix_dynamic may fill.
  for (int32_t i = 0; i <= sizing->link->spare_dynamic_tags; i++)
    if (!elf_link_add_dynamic_entry(sizing->link, DT_NULL, 0)) return false;
  return true;
}

// Finished when it is written: its entries take the values the other
// families settle while they are finished.
bool write(elf_family_pass* pass) {
  elf_link_table* table = pass->table;
  // Without dynamic sections or a holder, there is no table to finish.
  if (!table->dynamic_sections_created || !table->dynobj) return true;
  // Order matters here. String entries get their .dynstr offsets first, then the address fix-ups
  // run, then the target's own tags. The DT_TEXTREL check then sees the final table before it is
  // written.
  elf_link_name_dynamic_strings(pass->output, table);
  if (!fix_dynamic(pass)) return false;
  const elf_backend_hooks* bed = elf_backend_of(pass->output);
  if (bed->finish_dynamic_tags && !bed->finish_dynamic_tags(pass->output, pass->link, table->sections.dynamic))
    return false;
  if (pass->link->textrel_check) check_textrel(pass->output, pass->link, table->sections.dynamic);
  return elf_link_write_linker_section(pass->output, table->sections.dynamic);
}

}  // namespace

// No finish hook: the table is completed in write, once the other families have settled their
// addresses.
constinit const elf_section_family elf_family_dynamic = {
    .name = "dynamic",
    .create = create,
    .size = size,
    .write = write,
};

// DT_STRSZ takes the finished .dynstr size. Each string-naming tag holds a value that
// elf_link_dynstr_offset maps to its offset in the finished table. Nothing happens without
// contents or a string table.
void elf_link_name_dynamic_strings(quib* output, elf_link_table* table) {
  quib_section* dyn = table->sections.dynamic;
  if (!dyn || !dyn->contents || !table->dynstr) return;
  const elf_class_table* ct = elf_backend_of(output)->class_table;
  for (uint64_t at = 0; at + ct->dyn_size <= dyn->size; at += ct->dyn_size) {
    elf_idyn e;
    ct->dyn_in(output, dyn->contents + at, &e);
    switch (e.d_tag) {
      case DT_STRSZ:
        e.d_val = elf_strtab_size(table->dynstr);
        break;
      case DT_NEEDED:
      case DT_SONAME:
      case DT_RPATH:
      case DT_RUNPATH:
      case DT_FILTER:
      case DT_AUXILIARY:
      case DT_AUDIT:
      case DT_DEPAUDIT:
        // The stored value goes through int64_t before the lookup.
        e.d_val = elf_link_dynstr_offset(table->dynstr, static_cast<int64_t>(e.d_val));
        break;
      default:
        continue;
    }
    ct->dyn_out(output, &e, dyn->contents + at);
  }
}

// Compacts in place, keeping the order of the surviving entries. The vacated tail becomes DT_NULL,
// so size and count stay fixed: five entries with two dropped leave three kept and two DT_NULLs.
// Only whole entries are read.
void elf_link_drop_dynamic_entries(quib* output, quib_section* dynamic, std::span<const uint64_t> tags) {
  if (!dynamic->contents) return;
  const elf_class_table* ct = elf_backend_of(output)->class_table;
  uint64_t kept = 0;
  for (uint64_t at = 0; at + ct->dyn_size <= dynamic->size; at += ct->dyn_size) {
    elf_idyn e;
    ct->dyn_in(output, dynamic->contents + at, &e);
    if (std::find(tags.begin(), tags.end(), e.d_tag) != tags.end()) continue;
    if (kept != at) memmove(dynamic->contents + kept, dynamic->contents + at, ct->dyn_size);
    kept += ct->dyn_size;
  }
  elf_idyn null_entry{DT_NULL, 0};
  for (; kept + ct->dyn_size <= dynamic->size; kept += ct->dyn_size)
    ct->dyn_out(output, &null_entry, dynamic->contents + kept);
}

// Appends by taking a buffer one entry larger from the holder's pool, copying the old entries and
// writing the new one last. Adding DT_RELA or DT_REL also marks the link as having dynamic
// relocations. A missing table returns whatever quib_link_table_missing returns.
bool elf_link_add_dynamic_entry(quib_link_context* link, uint64_t tag, uint64_t value) {
  elf_link_table* table = elf_link_table_of(link);
  if (!table) return quib_link_table_missing();
  if (tag == DT_RELA || tag == DT_REL) table->dynamic_relocs = true;
  quib_section* dynamic = table->sections.dynamic;
  quib_assert(dynamic != nullptr);
  if (!dynamic) return false;
  const elf_class_table* ct = elf_backend_of(link->output)->class_table;
  // The holder's pool owns the table, so it dies with the holder; the table is
  // a few dozen entries, so copying it on each addition costs nothing.
  auto* contents = static_cast<uint8_t*>(quib_pool_alloc(table->dynobj, dynamic->size + ct->dyn_size));
  if (!contents) return false;
  if (dynamic->size) memcpy(contents, dynamic->contents, dynamic->size);
  elf_idyn entry{tag, value};
  ct->dyn_out(link->output, &entry, contents + dynamic->size);
  dynamic->contents = contents;
  dynamic->size += ct->dyn_size;
  return true;
}
