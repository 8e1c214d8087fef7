// The SPARC relocation scan: before layout, every input section's relocations
// are counted against their symbols (GOT, TLS GOT, PLT and dynamic-relocation
// needs), with the TLS model transition that relocation shares, and the two
// symbol hooks of symbol resolution and section garbage collection.
#include "quib/core/link-context.h"
#include "quib/core/memory.h"
#include "quib/core/messages.h"
#include "quib/core/quib.h"
#include "quib/core/section.h"
#include "quib/elf/elf-read.h"
#include "quib/elflink/elflink-dynamic.h"
#include "quib/elflink/elflink-gc.h"
#include "quib/elflink/elflink-relocs.h"
#include "quib/sparc/elfxx-sparc.h"

namespace {

// Types beyond the low table, the high types, are treated as not pc-relative.
bool type_is_pc_relative(uint32_t type) { return type < SPARC_HOWTO_COUNT && sparc_howto_table[type].pc_rel; }

// The rest of a general-dynamic sequence: what tells a real TLS_GD_HI22 from
// the byte-reversed word older assemblers wrote under its number.
bool follows_gd_hi22(uint32_t type) {
  // For example, TLS_GD_LO10, TLS_GD_ADD and TLS_GD_CALL count, while a second TLS_GD_HI22 does
  // not.
  sparc_calc calc = sparc_kind_of(type).calc;
  return (calc == sparc_calc::tls_gd && type != R_SPARC_TLS_GD_HI22) || calc == sparc_calc::tls_gd_add ||
         calc == sparc_calc::tls_gd_call;
}

// The per-section state of one scan.
struct scan_state {
  // The file whose relocations are being scanned.
  quib* file;
  quib_link_context* link;
  quib_section* section;
  // The SPARC link table shared by every scan of the link.
  sparc_link_table* htab;
  // The SPARC data of the scanned file, where its local GOT arrays and flags live.
  sparc_file_data* data;
  quib_section* dynreloc;         // found or made on first need
  const quib_link_sym* got_name;  // the entry of "_GLOBAL_OFFSET_TABLE_", when the link has one
};

// Allocates the local arrays lazily in one zeroed pool block and reuses it on later calls. For 4
// locals, the block is 4 counts followed by three 4-byte arrays. Allocation failure returns null
// and makes the caller fail.
elf_got_plt* local_got_array(scan_state& s) {
  if (s.data->local_got_data) return static_cast<elf_got_plt*>(s.data->local_got_data);
  uint64_t locals = s.data->symtab_hdr.sh_info;
  // The reference counts, then one TLS kind byte, one reference byte and one
  // slot kind byte per local symbol.
  auto* counts = static_cast<elf_got_plt*>(quib_pool_zalloc(s.file, locals * (sizeof(elf_got_plt) + 3)));
  if (!counts) return nullptr;
  s.data->local_got_data = counts;
  // The three byte arrays start right after the last count, one after another.
  s.data->local_tls_kinds = reinterpret_cast<uint8_t*>(counts + locals);
  s.data->local_got_refs = s.data->local_tls_kinds + locals;
  s.data->local_got_kinds = s.data->local_got_refs + locals;
  return counts;
}

bool got_step(scan_state& s, sparc_link_sym* h, uint64_t symndx, sparc_calc calc, uint8_t kind) {
  uint8_t* kind_slot;
  // Which relocations load the slot: the GOT writes only the slots they do.
  uint8_t refs = calc == sparc_calc::got_offset    ? uint8_t{SPARC_REF_GOT_LOAD}
                 : calc == sparc_calc::got_data_op ? uint8_t{SPARC_REF_GOTDATA_OP}
                                                   : uint8_t{0};
  if (h) {
    // A global's GOT count always rises, including for GOTDATA_OP.
    h->got.refcount += 1;
    kind_slot = &h->tls_kind;
    h->ref_flags |= refs;
  } else {
    elf_got_plt* counts = local_got_array(s);
    if (!counts) return false;
    // A GOTDATA_OP sequence may never need its slot: the sizing counts it.
    if (calc != sparc_calc::got_data_op) counts[symndx].refcount += 1;
    kind_slot = &s.data->local_tls_kinds[symndx];
    s.data->local_got_refs[symndx] |= refs;
  }
  uint8_t old = *kind_slot;
  // An unset kind, or the same kind again, is simply stored. GD followed by IE, in either order,
  // settles on IE. Any other mix, such as a normal GOT use and then GD, is reported and fails the
  // scan.
  if (old != kind && old != SPARC_TLS_UNKNOWN) {
    if ((old == SPARC_TLS_GD && kind == SPARC_TLS_IE) || (old == SPARC_TLS_IE && kind == SPARC_TLS_GD)) {
      kind = SPARC_TLS_IE;
    } else {
      _quib_report("%pB: `%s' accessed both as normal and thread local symbol", s.file, h ? h->string : "<local>");
      return false;
    }
  }
  *kind_slot = kind;
  // The GOT sections are made once per link, in the dynamic object. If there is none yet, the
  // scanned file becomes that object.
  if (!s.htab->sections.got) {
    if (!s.htab->dynobj) s.htab->dynobj = s.file;
    if (!elf_link_create_got_sections(s.htab->dynobj, s.link)) return false;
  }
  if (h) {
    h->ref_flags |= SPARC_REF_GOT_OR_PLT;
    // Only the old GOT offset relocations, not the GOTDATA kinds, set this flag.
    if (calc == sparc_calc::got_offset) h->ref_flags |= SPARC_REF_OLD_GOT;
  }
  return true;
}

// Counts the relocation when the dynamic linker will have to see it.
bool copy_step(scan_state& s, sparc_link_sym* h, uint64_t symndx, uint32_t type) {
  const quib_link_context* link = s.link;
  // A non-PIC link counts a PLT reference for every global that reaches this step.
  bool pic = quib_link_pic(link);
  if (h && !pic) h->plt.refcount += 1;
  bool alloc = s.section->flags & QUIB_SEC_ALLOC;
  bool pc_rel = type_is_pc_relative(type);
  bool needed = false;
  // In a PIC output, an allocated absolute relocation always needs a dynamic relocation. A
  // pc-relative one needs it only against a global that may not bind locally, is weakly defined or
  // is not defined by a regular object. A pc-relative relocation against a local never needs one.
  if (pic && alloc)
    needed = !pc_rel || (h && (!sparc_binds_locally(link, h) || h->state == QUIB_LINK_DEFWEAK || !h->obj_def));
  else if (!pic && alloc && h && (h->state == QUIB_LINK_DEFWEAK || !h->obj_def))
    needed = true;
  // A non-PIC reference to an IFUNC always needs a dynamic relocation, even from an unallocated
  // section.
  if (!pic && h && h->elf_type == ELF_STT_GNU_IFUNC) needed = true;
  if (!needed) return true;

  // The relocation section of the scanned section is found or made once per scan and kept in the
  // state.
  if (!s.dynreloc) {
    s.dynreloc = elf_link_create_dynreloc_section(s.section, s.htab->dynobj, s.htab->word_align_power, s.file, true);
    if (!s.dynreloc) return false;
  }
  elf_dyn_reloc_count** head;
  if (h) {
    // For a global, counts hang off the symbol's own list.
    head = &elf_link_extra_for(s.link->link_table, h)->dyn_relocs;
  } else {
    // A local's counts hang off the section that defines it. If its index gives no section, they
    // hang off the scanned section.
    const elf_isym* isym = elf_cached_local_symbol(&s.htab->local_symbol_cache, s.file, static_cast<uint32_t>(symndx));
    quib_assert(isym != nullptr);
    if (!isym) return false;
    quib_section* where = elf_section_from_index(s.file, isym->st_shndx);
    if (!where) where = s.section;
    if (!elf_section_data(where)) return false;
    head = &elf_section_extra_for(where)->local_dynamic_relocs;
    s.data->has_local_dynrelocs = 1;  // where is a section of the file scanned
  }
  elf_dyn_reloc_count* p = *head;
  // The head record is reused only while it belongs to the scanned section. Otherwise a new record
  // is pushed at the front, so consecutive relocations of one section share one record.
  if (!p || p->section != s.section) {
    p = static_cast<elf_dyn_reloc_count*>(quib_pool_zalloc(s.htab->dynobj, sizeof(elf_dyn_reloc_count)));
    if (!p) return false;
    p->next = *head;
    p->section = s.section;
    *head = p;
  }
  // Counts every dynamic relocation. The pc-relative ones are counted a second time in pc_count.
  p->count += 1;
  if (pc_rel) p->pc_count += 1;
  return true;
}

bool data_step(scan_state& s, sparc_link_sym* h, uint64_t symndx, uint32_t type) {
  if (h) {
    // Marks a reference not made through the GOT. References from code sections are flagged
    // separately.
    h->non_got_ref = 1;
    if (s.section->flags & QUIB_SEC_CODE) h->ref_flags |= SPARC_REF_CODE_NON_GOT;
  }
  return copy_step(s, h, symndx, type);
}

// "__tls_get_addr" takes a PLT entry for the TLS calls of a shared object.
// A call without that symbol in the link comes from a damaged input: it is
// skipped here, and relocating it reports the input.
void tls_call(scan_state& s) {
  // Executables need no PLT entry for these calls.
  if (quib_link_executable(s.link)) return;
  auto* h = static_cast<sparc_link_sym*>(
      static_cast<elf_link_sym*>(quib_link_table_lookup(s.htab, "__tls_get_addr", false, false, true)));
  // The lookup does not create the symbol, so a missing symbol means there is nothing to mark.
  if (!h) return;
  h->needs_plt = 1;
  h->plt.refcount += 1;
  h->ref_flags |= SPARC_REF_GOT_OR_PLT;
}

// Marks the symbol as needing a PLT entry and counts the reference.
void needs_plt(sparc_link_sym* h) {
  h->needs_plt = 1;
  h->plt.refcount += 1;
  h->ref_flags |= SPARC_REF_GOT_OR_PLT;
}

// The action of one relocation, its type after the TLS transition.
bool scan_one(scan_state& s, sparc_link_sym* h, uint64_t symndx, uint32_t type, const elf_irela& rel) {
  // The calc comes from the type after the transition, so for example a GD relocation moved to IE
  // is counted as an IE one.
  sparc_calc calc = sparc_kind_of(type).calc;
  switch (calc) {
    case sparc_calc::absolute:
    case sparc_calc::pc_relative:
      return data_step(s, h, symndx, type);
    case sparc_calc::tls_ldm:
      // Local-dynamic uses one GOT entry shared by the whole link, counted on the table rather
      // than on a symbol.
      s.htab->tls_ldm_got.refcount += 1;
      if (h) h->ref_flags |= SPARC_REF_GOT_OR_PLT;
      return true;
    case sparc_calc::tls_le:
      // An executable resolves local-exec offsets itself. Any other output may need a dynamic
      // relocation for them.
      return quib_link_executable(s.link) || copy_step(s, h, symndx, type);
    case sparc_calc::tls_ie:
      // Only a shared output is flagged, since initial-exec accesses in a shared object need a
      // static TLS block.
      if (s.link->output_kind == QUIB_OUTPUT_SHARED) s.link->dt_flags |= 0x10;  // DF_STATIC_TLS
      return got_step(s, h, symndx, calc, SPARC_TLS_IE);
    case sparc_calc::got_offset:
    case sparc_calc::got_data:
    case sparc_calc::got_data_op:
      return got_step(s, h, symndx, calc, SPARC_TLS_NORMAL);
    case sparc_calc::tls_gd:
      return got_step(s, h, symndx, calc, SPARC_TLS_GD);
    case sparc_calc::tls_gd_call:
    case sparc_calc::tls_ldm_call:
      tls_call(s);
      return true;
    case sparc_calc::plt_call:
      // Without an entry the call is to a local function: applied like WDISP30.
      if (h) needs_plt(h);
      return true;
    case sparc_calc::plt_data:
      // A global needs a PLT entry and may also need a dynamic relocation.
      if (h) {
        h->needs_plt = 1;
        return copy_step(s, h, symndx, type);
      }
      // Against a local, PLT64 needs nothing further, while PLT32 is counted like data.
      return type == R_SPARC_PLT64 || copy_step(s, h, symndx, type);
    case sparc_calc::pc_address:
      if (h) {
        h->non_got_ref = 1;
        // The GOT's own address needs no copy for the dynamic linker.
        if (h == s.got_name) return true;
      }
      return data_step(s, h, symndx, type);
    case sparc_calc::vtable_inherit:
      return elf_link_record_vtable_inherit(s.file, s.link, s.section, h, rel.r_offset);
    case sparc_calc::vtable_entry:
      return elf_link_record_vtable_entry(s.file, s.link, s.section, h, static_cast<uint64_t>(rel.r_addend));
    // Types with nothing to count, such as R_SPARC_NONE and the dynamic-only types.
    default:
      return true;
  }
}

}  // namespace

// Counts every relocation of one section. It fails on the first bad index, allocation failure or
// mismatched TLS use, and leaves what was counted before the failure in place.
bool sparc_scan_relocs(quib* file, quib_link_context* link, quib_section* section, const elf_irela* relocs) {
  // A relocatable output carries relocations unchanged, so there is nothing to count.
  if (link->output_kind == QUIB_OUTPUT_RELOCATABLE) return true;
  sparc_link_table* htab = sparc_table_of(link);
  if (!htab) return false;
  uint32_t count = section->reloc_count;
  elf_file_data* elf = elf_data(file);
  // A file without SPARC ELF data is accepted only when the section has no relocations.
  if (!elf || elf->target_id != ELF_TARGET_ID_SPARC) {
    quib_assert(count == 0);
    return count == 0;
  }
  if (!htab->dynobj) htab->dynobj = file;
  // The IFUNC PLT section and its relocation section are made once per link, in the dynamic
  // object, whether or not an IFUNC appears.
  if (!htab->sections.iplt && !htab->sections.rel_iplt) {
    const elf_backend_hooks* bed = elf_backend_of(link->output);
    uint32_t dynflags = bed ? bed->dynamic_section_flags : 0;
    quib_section* iplt =
        quib_section_add_with_flags(htab->dynobj, ".iplt", dynflags | QUIB_SEC_ALLOC | QUIB_SEC_LOAD | QUIB_SEC_CODE);
    if (!iplt) return false;
    // Without back-end hooks the PLT alignment falls back to a power of 2, that is 4 bytes.
    iplt->align_power = bed ? elf_backend_plt_alignment(bed) : 2;
    htab->sections.iplt = iplt;
    quib_section* rel_iplt = quib_section_add_with_flags(htab->dynobj, ".rela.iplt", dynflags | QUIB_SEC_READONLY);
    if (!rel_iplt) return false;
    rel_iplt->align_power = 2;
    htab->sections.rel_iplt = rel_iplt;
  }

  scan_state s{file,
               link,
               section,
               htab,
               sparc_data(file),
               nullptr,
               quib_link_table_lookup(htab, "_GLOBAL_OFFSET_TABLE_", false, false, false)};
  const elf_ishdr& symtab = elf->symtab_hdr;
  // A zero entry size gives no symbols, and then every relocation fails the index check.
  uint64_t symbol_count = symtab.sh_entsize ? symtab.sh_size / symtab.sh_entsize : 0;
  uint64_t first_global = symtab.sh_info;
  bool gd_settled = false;
  for (uint32_t i = 0; i < count; i++) {
    const elf_irela& rel = relocs[i];
    // The symbol index is r_info above its low 8 bits, and the type is those 8 bits.
    uint64_t symndx = rel.r_info >> 8;
    uint32_t type = static_cast<uint32_t>(rel.r_info & 0xff);
    if (symndx >= symbol_count) {
      _quib_report("%pB: bad symbol index: %d", file, static_cast<int32_t>(symndx));
      return false;
    }
    sparc_link_sym* h = nullptr;
    // Locals get an entry only when they are IFUNCs. The entry is made on first sight and marked
    // as a forced-local definition.
    if (symndx < first_global) {
      const elf_isym* isym = elf_cached_local_symbol(&htab->local_symbol_cache, file, static_cast<uint32_t>(symndx));
      if (!isym) return false;
      if (elf_st_type(isym->st_info) == ELF_STT_GNU_IFUNC) {
        h = sparc_find_local_ifunc(htab, file, rel.r_info, true);
        if (!h) return false;
        h->elf_type = ELF_STT_GNU_IFUNC;
        h->state = QUIB_LINK_DEFINED;
        h->forced_local = 1;
        h->obj_ref = 1;
        h->obj_def = 1;
      }
    } else {
      // A global index without the file's link-symbol array cannot be resolved, so the scan fails
      // with QUIB_ERR_BAD_VALUE.
      if (!elf->link_symbols) {
        quib_set_error(QUIB_ERR_BAD_VALUE);
        return false;
      }
      h = sparc_followed(elf->link_symbols[symndx - first_global]);
      if (!h) {
        _quib_report("%pB: bad symbol index: %d", file, static_cast<int32_t>(symndx));
        return false;
      }
    }
    // A defined IFUNC takes a PLT reference from every relocation against it.
    if (h && h->elf_type == ELF_STT_GNU_IFUNC && h->obj_def) {
      h->obj_ref = 1;
      h->plt.refcount += 1;
    }
    // Settled once per section by the first GD-related relocation. If TLS_GD_HI22 comes first, the
    // rest of the section is searched for a later part of the sequence. If a later part comes
    // first, the flag is set at once.
    if (!gd_settled) {
      if (type == R_SPARC_TLS_GD_HI22) {
        bool found = false;
        for (uint32_t j = i + 1; j < count && !found; j++) {
          uint32_t t = static_cast<uint32_t>(relocs[j].r_info & 0xff);
          found = follows_gd_hi22(t);
        }
        s.data->has_tls_gd = found;
        gd_settled = true;
      } else if (follows_gd_hi22(type)) {
        s.data->has_tls_gd = 1;
        gd_settled = true;
      }
    }
    // The TLS model transition happens before counting. The last argument tells the transition
    // whether the symbol is local.
    type = sparc_choose_tls_reloc(link, file, type, h == nullptr);
    if (!scan_one(s, h, symndx, type, rel)) return false;
  }
  return true;
}

// Moves the TLS kind only from an indirect symbol, and only when the target has no GOT references
// of its own. The source is then reset to unknown.
void sparc_merge_indirect_symbol(quib_link_context* link, elf_link_sym* target, elf_link_sym* indirect) {
  auto* to = static_cast<sparc_link_sym*>(target);
  auto* from = static_cast<sparc_link_sym*>(indirect);
  if (from->state == QUIB_LINK_INDIRECT && to->got.refcount <= 0) {
    to->tls_kind = from->tls_kind;
    from->tls_kind = SPARC_TLS_UNKNOWN;
  }
  // The reference flags are merged in before the generic copy.
  to->ref_flags |=
      from->ref_flags & (SPARC_REF_GOT_OR_PLT | SPARC_REF_CODE_NON_GOT | SPARC_REF_GOT_LOAD | SPARC_REF_GOTDATA_OP);
  elf_link_copy_indirect_symbol(link, target, indirect);
}

quib_section* sparc_mark_gc_section(quib_section* section, quib_link_context* link, elf_irela* reloc,
                                    elf_link_sym* entry, elf_isym* symbol) {
  uint32_t type = static_cast<uint32_t>(reloc->r_info & 0xff);
  sparc_calc calc = sparc_kind_of(type).calc;
  // Vtable relocations against a symbol keep no section alive.
  if (entry && (calc == sparc_calc::vtable_inherit || calc == sparc_calc::vtable_entry)) return nullptr;
  // Outside an executable, a TLS call marks __tls_get_addr and its real definition, and is then
  // routed to that symbol in place of the named one.
  if (!quib_link_executable(link) && (calc == sparc_calc::tls_gd_call || calc == sparc_calc::tls_ldm_call)) {
    // Without the symbol (a damaged input) the relocation marks what it names.
    auto* h =
        static_cast<elf_link_sym*>(quib_link_table_lookup(link->link_table, "__tls_get_addr", false, false, true));
    if (h) {
      h->gc_mark = 1;
      if (h->weak_alias) elf_link_real_definition(h)->gc_mark = 1;
      entry = h;
      symbol = nullptr;
    }
  }
  return elf_link_gc_reloc_target_default(section, link, reloc, entry, symbol);
}
