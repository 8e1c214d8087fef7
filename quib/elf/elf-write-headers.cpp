// The ELF header and the section headers of an output: conversion of each
// section into its header and relocation headers, numbering with sh_link and
// sh_info, SHT_GROUP contents, section indexes for symbols and relocations, and
// the writer that runs when the output is closed.
#include <cstdio>
#include <cstring>
#include <string>

#include "quib/core/link-context.h"
#include "quib/core/quib.h"
#include "quib/core/section.h"
#include "quib/elf/elf-strtab.h"
#include "quib/elf/elf-write.h"
#include "quib/elf/elf.h"
#include "quib/link/linker.h"

namespace {

// Sentinel sh_name for a header whose name is not yet in the section-name table;
// elf_number_sections skips the reference count for it.
constexpr uint32_t NO_NAME = ~uint32_t{0};
// Numbers from here on need the extended section-index table.
constexpr uint32_t SHNDX_TABLE_THRESHOLD = 0xfefe;

// Two's complement trick that keeps only the lowest one bit, e.g. 0x1018 & -0x1018 = 0x8; zero
// gives zero.
uint64_t lowest_set_bit(uint64_t value) { return value & -value; }

// Returns the section's own header number, or 0 for a null section, missing ELF data or an
// unnumbered section; callers treat 0 as "no such section".
uint32_t number_of(const quib_section* section) {
  const elf_section_info* info = section ? elf_section_data(section) : nullptr;
  return info && info->own_index > 0 ? static_cast<uint32_t>(info->own_index) : 0;
}

// 0 when the output has no section of that name or it is not numbered yet.
uint32_t number_of_named(quib* output, const char* name) { return number_of(quib_section_by_name(output, name)); }

// The number of the symbol naming a group written without a link.
bool group_symbol_index(quib* output, quib_section* section, uint32_t* index) {
  // The group_name symbol wins; its udata.i already holds its symbol-table number.
  elf_section_info* info = elf_section_data(section);
  if (quib_symbol* sym = elf_section_extra(info).group_name.symbol) {
    *index = static_cast<uint32_t>(sym->udata.i);
    return true;
  }
  // Falls back to the section symbol recorded for this section's index.
  elf_output_data* out = elf_data(output)->output;
  // Fails when the index is negative, past the section-symbol array, or that slot is empty.
  if (section->index < 0 || static_cast<uint32_t>(section->index) >= out->section_symbol_count ||
      !out->section_symbols[section->index])
    return false;
  *index = static_cast<uint32_t>(out->section_symbols[section->index]->udata.i);
  return true;
}

// sh_link and sh_info of the special types that name other sections.
bool link_special_header(quib* output, quib_section* sec, elf_ishdr* hdr, uint32_t symtab_index) {
  // Only fills links that can be derived from other section names; it always returns true, even
  // when a named section is absent.
  const elf_backend_hooks* bed = elf_backend_of(output);
  const char* name = sec->name;
  switch (hdr->sh_type) {
    case SHT_REL:
    case SHT_RELA: {
      // A link set earlier is kept; otherwise allocated relocations use .dynsym when it is
      // numbered, and everything else uses the static symtab number (0 if there is none).
      if (hdr->sh_link == 0) {
        uint32_t dynsym = number_of_named(output, ".dynsym");
        hdr->sh_link = (sec->flags & QUIB_SEC_ALLOC) && dynsym ? dynsym : symtab_index;
      }
      // 5 is strlen(".rela") and 4 is strlen(".rel"), so name + prefix is the relocated section's
      // name, e.g. ".rela.plt" gives ".plt".
      size_t prefix = hdr->sh_type == SHT_RELA ? 5 : 4;
      if (strncmp(name, hdr->sh_type == SHT_RELA ? ".rela" : ".rel", prefix) == 0) {
        if (quib_section* target = elf_backend_plt_reloc_target(bed, output, name + prefix)) {
          // sh_info and SHF_INFO_LINK are set only when the target section has a number.
          if (uint32_t n = number_of(target)) {
            hdr->sh_info = n;
            hdr->sh_flags |= SHF_INFO_LINK;
          }
        }
      }
      break;
    }
    case SHT_STRTAB: {
      size_t len = strlen(name);
      // Matches stab string tables such as ".stab.indexstr", whose paired section is the name
      // without "str", ".stab.index".
      if (strncmp(name, ".stab", 5) == 0 && len > 3 && strcmp(name + len - 3, "str") == 0) {
        std::string stab(name, len - 3);
        if (quib_section* s = quib_section_by_name(output, stab.c_str())) {
          elf_ishdr* stab_hdr = &elf_section_data(s)->own_hdr;
          // This changes the paired stab section's header, not this one: it links to this string
          // table and gets 12-byte entries.
          stab_hdr->sh_link = number_of(sec);
          stab_hdr->sh_entsize = 12;
        }
      }
      break;
    }
    case SHT_DYNAMIC:
    case SHT_DYNSYM:
    case SHT_GNU_VERNEED:
    case SHT_GNU_VERDEF:
      // Left unchanged when .dynstr is missing or unnumbered.
      if (uint32_t n = number_of_named(output, ".dynstr")) hdr->sh_link = n;
      break;
    case SHT_GNU_LIBLIST:
      // Allocated library lists use the dynamic string table; the rest use .gnu.libstr.
      if (uint32_t n = number_of_named(output, sec->flags & QUIB_SEC_ALLOC ? ".dynstr" : ".gnu.libstr"))
        hdr->sh_link = n;
      break;
    case SHT_HASH:
    case SHT_GNU_HASH:
    case SHT_GNU_VERSYM:
      if (uint32_t n = number_of_named(output, ".dynsym")) hdr->sh_link = n;
      break;
    case SHT_GROUP:
      // A group's sh_link is always the static symbol table, which may be 0 when none is emitted.
      hdr->sh_link = symtab_index;
      break;
    default:
      break;
  }
  return true;
}

// Returns true without change unless the header has SHF_LINK_ORDER and a recorded target section.
bool link_order_target(quib* output, quib_link_context* link, quib_section* sec, elf_ishdr* hdr) {
  elf_section_info* info = elf_section_data(sec);
  quib_section* s = elf_section_extra(info).link_order_target;
  if (!(hdr->sh_flags & SHF_LINK_ORDER) || !s) return true;
  // A target counts as discarded when it is not absolute itself but was mapped to the absolute
  // section, unless it is a merge or just-symbols section.
  bool discarded = !quib_is_abs_section(s) && s->output_section && quib_is_abs_section(s->output_section) &&
                   s->sec_info_type != QUIB_SEC_INFO_MERGE && s->sec_info_type != QUIB_SEC_INFO_JUST_SYMS;
  if (discarded) {
    _quib_report("%pB: sh_link of section `%pA' points to discarded section `%pA' of `%pB'", output, sec, s, s->owner);
    // The report is a diagnostic only; linking continues with the kept copy when one exists.
    quib_section* kept = elf_link_find_kept_section(s, link);
    if (!kept) {
      quib_set_error(QUIB_ERR_BAD_VALUE);
      return false;
    }
    s = kept;
  }
  // A target with no output section cannot be numbered, so this fails.
  if (!s->output_section)
    return _quib_fail(QUIB_ERR_BAD_VALUE, "%pB: sh_link of section `%pA' points to removed section `%pA' of `%pB'",
                      output, sec, s, s->owner);
  // The link names the target's output section, not the input section.
  hdr->sh_link = number_of(s->output_section);
  return true;
}

// Seeks to an absolute offset; a short write counts as failure.
bool write_at(quib* file, uint64_t offset, const void* data, uint64_t size) {
  if (quib_io_seek(file, static_cast<int64_t>(offset), SEEK_SET) != 0) return false;
  return quib_io_write(data, size, file) == static_cast<int64_t>(size);
}

}  // namespace

// Removes the section from the file's doubly linked list, fixing the head or tail when it was
// first or last, and clears its own links. Callers that walk the list must read next beforehand.
void elf_unlink_section(quib* file, quib_section* section) {
  if (section->prev)
    section->prev->next = section->next;
  else
    file->first_section = section->next;
  if (section->next)
    section->next->prev = section->prev;
  else
    file->last_section = section->prev;
  section->next = section->prev = nullptr;
  file->section_count--;
}

// Sections that are neither allocated nor common, or that load or have contents, occupy file
// space. Example: ALLOC alone gives SHT_NOBITS; a non-allocated debug section gives SHT_PROGBITS.
uint32_t elf_default_section_type(uint32_t flags) {
  if (!(flags & (QUIB_SEC_ALLOC | QUIB_SEC_COMMON)) || (flags & (QUIB_SEC_LOAD | QUIB_SEC_HAS_CONTENTS)))
    return SHT_PROGBITS;
  return SHT_NOBITS;
}

// Fills the ELF header fields known before layout and reserves names for the three sections the
// writer makes itself.
bool elf_fill_file_header(quib* output, quib_link_context*) {
  elf_file_data* d = elf_data(output);
  elf_output_data* out = d->output;
  const elf_backend_hooks* bed = elf_backend_of(output);
  const elf_class_table* ct = bed->class_table;
  // Creates the section-name builder on first use; every later name is added to this builder.
  if (!out->shstrtab_builder && !(out->shstrtab_builder = elf_strtab_create())) return false;

  elf_iehdr* h = &d->ehdr;
  h->e_ident[EI_MAG0] = 0x7f;
  h->e_ident[EI_MAG1] = 'E';
  h->e_ident[EI_MAG2] = 'L';
  h->e_ident[EI_MAG3] = 'F';
  h->e_ident[EI_CLASS] = ct->elf_class;
  h->e_ident[EI_DATA] = output->target->header_order == QUIB_ENDIAN_LITTLE ? ELFDATA2LSB : ELFDATA2MSB;
  h->e_ident[EI_VERSION] = ct->elf_version;
  // The checks run in order, so a dynamic output is ET_DYN even if the exec flag is also set.
  if (output->flags & QUIB_F_DYNAMIC)
    h->e_type = ET_DYN;
  else if (output->flags & QUIB_F_EXEC)
    h->e_type = ET_EXEC;
  else if (output->format == QUIB_FORMAT_CORE)
    h->e_type = ET_CORE;
  else
    h->e_type = ET_REL;
  // An unknown architecture gives EM_NONE rather than the backend's machine code.
  h->e_machine = output->arch && output->arch->arch != 0 ? static_cast<uint16_t>(bed->machine_code) : uint16_t{EM_NONE};
  h->e_version = EV_CURRENT;
  h->e_ehsize = ct->header_size;
  // Program header fields are left zero here.
  h->e_phoff = 0;
  h->e_phentsize = 0;
  h->e_phnum = 0;
  h->e_entry = output->start_address;
  h->e_shentsize = ct->shdr_size;

  // These sh_name values are builder indexes, turned into byte offsets in elf_write_contents.
  int64_t symtab = elf_strtab_add(out->shstrtab_builder, ".symtab", false);
  int64_t strtab = elf_strtab_add(out->shstrtab_builder, ".strtab", false);
  int64_t shstrtab = elf_strtab_add(out->shstrtab_builder, ".shstrtab", false);
  if (symtab == -1 || strtab == -1 || shstrtab == -1) return false;
  d->symtab_hdr.sh_name = static_cast<uint32_t>(symtab);
  d->strtab_hdr.sh_name = static_cast<uint32_t>(strtab);
  d->shstrtab_hdr.sh_name = static_cast<uint32_t>(shstrtab);
  return true;
}

// Builds prefix plus section name in pool memory, e.g. ".text" with use_rela gives ".rela.text";
// copying nlen + 1 bytes brings the terminating NUL.
bool elf_name_reloc_section(quib* output, elf_ishdr* hdr, const char* section_name, bool use_rela) {
  const char* prefix = use_rela ? ".rela" : ".rel";
  size_t plen = strlen(prefix), nlen = strlen(section_name);
  char* name = static_cast<char*>(quib_pool_alloc(output, plen + nlen + 1));
  if (!name) return false;
  memcpy(name, prefix, plen);
  memcpy(name + plen, section_name, nlen + 1);
  int64_t index = elf_strtab_add(elf_data(output)->output->shstrtab_builder, name, false);
  if (index == -1) return false;
  hdr->sh_name = static_cast<uint32_t>(index);
  return true;
}

// Creates the single relocation header for one kind; the assert requires that none exists yet.
bool elf_init_reloc_shdr(quib* output, elf_reloc_data* reldata, const char* section_name, bool use_rela,
                         bool delay_name) {
  quib_assert(reldata->hdr == nullptr);
  const elf_class_table* ct = elf_backend_of(output)->class_table;
  // The zeroed allocation leaves sh_link, sh_info and sh_flags at 0 for elf_number_sections to
  // fill.
  auto* hdr = static_cast<elf_ishdr*>(quib_pool_zalloc(output, sizeof(elf_ishdr)));
  if (!hdr) return false;
  // The header is attached before naming, so it stays attached if naming fails.
  reldata->hdr = hdr;
  if (delay_name)
    hdr->sh_name = NO_NAME;
  else if (!elf_name_reloc_section(output, hdr, section_name, use_rela))
    return false;
  hdr->sh_type = use_rela ? SHT_RELA : SHT_REL;
  hdr->sh_entsize = use_rela ? ct->rela_size : ct->rel_size;
  // Alignment is the file alignment, e.g. file_align_log2 3 gives 8.
  hdr->sh_addralign = uint64_t{1} << ct->file_align_log2;
  return true;
}

// Per-section callback: builds the section's header, and relocation headers when needed. Once
// state->failed is set, later calls return at once.
void elf_section_to_shdr(quib* output, quib_section* section, void* state_arg) {
  auto* state = static_cast<elf_shdr_state*>(state_arg);
  if (state->failed) return;
  const elf_backend_hooks* bed = elf_backend_of(output);
  const elf_class_table* ct = bed->class_table;
  elf_file_data* d = elf_data(output);
  elf_section_info* info = elf_section_data(section);
  elf_ishdr* hdr = &info->own_hdr;
  quib_link_context* link = state->link;
  const char* name = section->name;

  // In a compressed link, debugging sections named like ".debug_info" (index 1 'd', index 6 '_')
  // get their name later; their relocation headers are delayed too.
  bool delay = link && (output->flags & QUIB_F_COMPRESS) && (section->flags & QUIB_SEC_DEBUGGING) &&
               strlen(name) >= 7 && name[1] == 'd' && name[6] == '_';
  if (delay) {
    hdr->sh_name = NO_NAME;
  } else {
    int64_t index = elf_strtab_add(d->output->shstrtab_builder, name, false);
    if (index == -1) {
      state->failed = true;
      return;
    }
    hdr->sh_name = static_cast<uint32_t>(index);
  }

  uint32_t opb = quib_file_octets_per_byte(output, section);
  // Addresses are given in octets; non-allocated sections without a user-set VMA get address 0.
  hdr->sh_addr = (section->flags & QUIB_SEC_ALLOC) || section->user_set_vma ? section->vma * opb : 0;
  hdr->sh_offset = 0;
  hdr->sh_size = section->size;
  hdr->sh_link = 0;
  // Alignment powers above 62 are reported and fail the whole pass.
  if (section->align_power > 62) {
    _quib_report("%pB: error: alignment power %d of section `%pA' is too big", output,
                 static_cast<int32_t>(section->align_power), section);
    quib_set_error(QUIB_ERR_BAD_VALUE);
    state->failed = true;
    return;
  }
  // Alignment is capped by the address's own alignment, e.g. address 0x1008 with power 4 gives
  // 0x1018, so sh_addralign 8; address 0 gives 1 << power.
  hdr->sh_addralign = lowest_set_bit(hdr->sh_addr | (uint64_t{1} << section->align_power));
  hdr->section = section;
  hdr->contents = nullptr;

  uint32_t type = section->flags & QUIB_SEC_GROUP ? SHT_GROUP : elf_default_section_type(section->flags);
  // A type already set is kept; the only change is NOBITS to PROGBITS for an allocated section
  // whose flags call for contents, with a warning.
  if (hdr->sh_type == SHT_NULL) {
    hdr->sh_type = type;
  } else if (hdr->sh_type == SHT_NOBITS && type == SHT_PROGBITS && (section->flags & QUIB_SEC_ALLOC)) {
    _quib_report("warning: section `%pA' type changed to PROGBITS", section);
    hdr->sh_type = SHT_PROGBITS;
  }

  switch (hdr->sh_type) {
    case SHT_INIT_ARRAY:
    case SHT_FINI_ARRAY:
    case SHT_PREINIT_ARRAY:
      // Array entries are one address wide, e.g. arch_size 64 gives 8.
      hdr->sh_entsize = ct->arch_size / 8;
      break;
    case SHT_HASH:
      hdr->sh_entsize = ct->hash_entry_size;
      break;
    case SHT_DYNSYM:
      hdr->sh_entsize = ct->sym_size;
      break;
    case SHT_DYNAMIC:
      hdr->sh_entsize = ct->dyn_size;
      break;
    case SHT_RELA:
      // Entry size is set only when the backend supports that relocation kind; otherwise
      // sh_entsize keeps its prior value.
      if (bed->flags.rela_allowed) hdr->sh_entsize = ct->rela_size;
      break;
    case SHT_REL:
      if (bed->flags.rel_allowed) hdr->sh_entsize = ct->rel_size;
      break;
    case SHT_GNU_VERSYM:
      hdr->sh_entsize = 2;
      break;
    case SHT_GNU_VERDEF:
    case SHT_GNU_VERNEED: {
      hdr->sh_entsize = 0;
      // sh_info is the count of version definitions or references; a value already present must
      // match unless the count is 0.
      uint32_t count = hdr->sh_type == SHT_GNU_VERDEF ? d->verdef_count : d->verref_count;
      if (hdr->sh_info == 0)
        hdr->sh_info = count;
      else
        quib_assert(count == 0 || hdr->sh_info == count);
      break;
    }
    case SHT_GROUP:
      hdr->sh_entsize = 4;
      break;
    case SHT_GNU_HASH:
      // GNU hash gets 4-byte entries for 32-bit class and 0 for 64-bit.
      hdr->sh_entsize = ct->elf_class == ELFCLASS32 ? 4 : 0;
      break;
    default:
      break;
  }

  if (section->flags & QUIB_SEC_ALLOC) hdr->sh_flags |= SHF_ALLOC;
  // Flags are OR-ed in, so bits already in sh_flags stay; anything not read-only is writable.
  if (!(section->flags & QUIB_SEC_READONLY)) hdr->sh_flags |= SHF_WRITE;
  if (section->flags & QUIB_SEC_CODE) hdr->sh_flags |= SHF_EXECINSTR;
  if (section->flags & QUIB_SEC_MERGE) {
    hdr->sh_flags |= SHF_MERGE;
    // Mergeable sections take their own entry size, overriding any set by the type switch.
    hdr->sh_entsize = section->entry_size;
  }
  if (section->flags & QUIB_SEC_STRINGS) hdr->sh_flags |= SHF_STRINGS;
  // Members of a group get SHF_GROUP; the group section itself does not.
  if (!(section->flags & QUIB_SEC_GROUP) && elf_section_extra(info).group_name.name) hdr->sh_flags |= SHF_GROUP;
  if (section->flags & QUIB_SEC_THREAD_LOCAL) {
    hdr->sh_flags |= SHF_TLS;
    // An empty TLS section without contents takes its size from the last link-order entry, offset
    // + size, and becomes NOBITS when that is nonzero.
    if (section->size == 0 && !(section->flags & QUIB_SEC_HAS_CONTENTS)) {
      if (const quib_link_order* o = quib_section_extra_of(section).map_tail) {
        hdr->sh_size = o->offset + o->size;
        if (hdr->sh_size) hdr->sh_type = SHT_NOBITS;
      }
    }
  }
  // SHF_EXCLUDE applies only to excluded sections that are not groups.
  if ((section->flags & (QUIB_SEC_EXCLUDE | QUIB_SEC_GROUP)) == QUIB_SEC_EXCLUDE) hdr->sh_flags |= SHF_EXCLUDE;

  if (section->flags & QUIB_SEC_RELOC) {
    bool ok = true;
    // Relocatable or emit-relocs output creates a header for each kind with a nonzero count not
    // yet created; otherwise only the kind matching uses_rela gets one.
    if (link && (link->output_kind == QUIB_OUTPUT_RELOCATABLE || link->emit_relocs) &&
        (info->rel.count || info->rela.count)) {
      if (info->rel.count && !info->rel.hdr) ok = elf_init_reloc_shdr(output, &info->rel, name, false, delay);
      if (ok && info->rela.count && !info->rela.hdr) ok = elf_init_reloc_shdr(output, &info->rela, name, true, delay);
    } else {
      ok = elf_init_reloc_shdr(output, section->uses_rela ? &info->rela : &info->rel, name, section->uses_rela, delay);
    }
    if (!ok) {
      state->failed = true;
      return;
    }
  }

  // The backend hook may change the type; a NOBITS section with nonzero size is set back to NOBITS
  // after it.
  uint32_t type_before = hdr->sh_type;
  if (bed->shdr_from_section && !bed->shdr_from_section(output, hdr, section)) {
    state->failed = true;
    return;
  }
  if (type_before == SHT_NOBITS && section->size != 0) hdr->sh_type = SHT_NOBITS;
}

// Numbers every header and builds the header array. Needs elf_section_to_shdr to have run for each
// section so that types, names and relocation headers exist.
bool elf_number_sections(quib* output, quib_link_context* link) {
  elf_file_data* d = elf_data(output);
  elf_output_data* out = d->output;
  elf_strtab* names = out->shstrtab_builder;
  // Reference counts are rebuilt so that only names of numbered headers are counted.
  elf_strtab_clear_refs(names);

  uint32_t number = 1;
  // Without group resolution, group sections take the lowest numbers, starting at 1.
  bool groups_first = !link || !link->resolve_section_groups;
  if (groups_first) {
    uint64_t relocs = 0;
    for (quib_section* sec = output->first_section; sec;) {
      // next is saved first because unlinking clears sec->next.
      quib_section* next = sec->next;
      elf_section_info* info = elf_section_data(sec);
      if (info->own_hdr.sh_type == SHT_GROUP) {
        // Linker-created group sections are removed from the output and get no number.
        if (sec->flags & QUIB_SEC_LINKER_CREATED) {
          elf_unlink_section(output, sec);
          sec = next;
          continue;
        }
        info->own_index = static_cast<int32_t>(number++);
      }
      // Relocation counts from all remaining sections decide QUIB_F_HAS_RELOCS, which is only set
      // or cleared in this mode.
      relocs += sec->reloc_count;
      sec = next;
    }
    if (relocs)
      output->flags |= QUIB_F_HAS_RELOCS;
    else
      output->flags &= ~QUIB_F_HAS_RELOCS;
  }

  // Each section is followed by its rel, then its rela header. Example with groups first: group G
  // = 1, .text = 2, .rela.text = 3.
  for (quib_section* sec = output->first_section; sec; sec = sec->next) {
    elf_section_info* info = elf_section_data(sec);
    if (!(groups_first && info->own_hdr.sh_type == SHT_GROUP)) info->own_index = static_cast<int32_t>(number++);
    if (info->own_hdr.sh_name != NO_NAME) elf_strtab_addref(names, info->own_hdr.sh_name);
    info->rel.index = info->rel.hdr ? static_cast<int32_t>(number++) : 0;
    if (info->rel.hdr && info->rel.hdr->sh_name != NO_NAME) elf_strtab_addref(names, info->rel.hdr->sh_name);
    info->rela.index = info->rela.hdr ? static_cast<int32_t>(number++) : 0;
    if (info->rela.hdr && info->rela.hdr->sh_name != NO_NAME) elf_strtab_addref(names, info->rela.hdr->sh_name);
  }

  // A symbol table is needed when symbols exist, or, with no link context, for a relocatable
  // object that has relocations.
  bool need_symtab =
      output->symbol_count > 0 ||
      (!link && (output->flags & (QUIB_F_EXEC | QUIB_F_DYNAMIC | QUIB_F_HAS_RELOCS)) == QUIB_F_HAS_RELOCS);
  d->symtab_index = 0;
  out->strtab_index = 0;
  if (need_symtab) {
    d->symtab_index = number++;
    elf_strtab_addref(names, d->symtab_hdr.sh_name);
    // The extended index table comes right after the symtab and before the strtab.
    if (number > SHNDX_TABLE_THRESHOLD) {
      quib_assert(d->shndx_tables == nullptr);
      auto* table = static_cast<elf_shndx_table*>(quib_pool_zalloc(output, sizeof(elf_shndx_table)));
      if (!table) return false;
      int64_t name = elf_strtab_add(names, ".symtab_shndx", false);
      if (name == -1) return false;
      table->hdr.sh_name = static_cast<uint32_t>(name);
      table->index = number++;
      d->shndx_tables = table;
    }
    out->strtab_index = number++;
    elf_strtab_addref(names, d->strtab_hdr.sh_name);
  }
  // The name table is always numbered last. Example continuing from 3: symtab 4, strtab 5,
  // shstrtab 6, so e_shnum 7.
  out->shstrtab_index = number++;
  elf_strtab_addref(names, d->shstrtab_hdr.sh_name);
  d->ehdr.e_shstrndx = out->shstrtab_index;
  // Fails when the count reaches the reserved index range.
  if (number >= SHN_LORESERVE) return _quib_fail(QUIB_ERR_BAD_VALUE, "%pB: too many sections: %u", output, number);
  d->ehdr.e_shnum = number;
  d->shdr_count = number;

  // Array of pointers indexed by header number; the entries point at headers stored elsewhere, not
  // copies. Slot 0 is a zeroed null header.
  auto** shdrs = static_cast<elf_ishdr**>(quib_pool_zalloc(output, uint64_t{number} * sizeof(elf_ishdr*)));
  if (!shdrs) return false;
  shdrs[0] = static_cast<elf_ishdr*>(quib_pool_zalloc(output, sizeof(elf_ishdr)));
  if (!shdrs[0]) {
    quib_pool_release(output, shdrs);
    return false;
  }
  d->shdrs = shdrs;
  shdrs[out->shstrtab_index] = &d->shstrtab_hdr;
  if (need_symtab) {
    shdrs[d->symtab_index] = &d->symtab_hdr;
    if (d->shndx_tables) {
      shdrs[d->shndx_tables->index] = &d->shndx_tables->hdr;
      // The index table links to the symbol table, which in turn links to the string table.
      d->shndx_tables->hdr.sh_link = d->symtab_index;
    }
    shdrs[out->strtab_index] = &d->strtab_hdr;
    d->symtab_hdr.sh_link = out->strtab_index;
  }

  for (quib_section* sec = output->first_section; sec; sec = sec->next) {
    elf_section_info* info = elf_section_data(sec);
    elf_ishdr* hdr = &info->own_hdr;
    shdrs[info->own_index] = hdr;
    // Each relocation header links to the symtab number (0 if none) and names the section it
    // relocates through sh_info.
    for (elf_reloc_data* r : {&info->rel, &info->rela}) {
      if (!r->hdr) continue;
      shdrs[r->index] = r->hdr;
      r->hdr->sh_link = d->symtab_index;
      r->hdr->sh_info = static_cast<uint32_t>(info->own_index);
      r->hdr->sh_flags |= SHF_INFO_LINK;
    }
    // A link-order failure aborts numbering; link_special_header runs after the relocation links,
    // and for relocation sections it keeps any sh_link already set.
    if (!link_order_target(output, link, sec, hdr)) return false;
    link_special_header(output, sec, hdr, d->symtab_index);
  }
  return true;
}

// Fills an SHT_GROUP section: a flag word followed by member numbers. Skips non-groups,
// linker-created groups and empty ones.
void elf_write_group_contents(quib* output, quib_section* sec, void* failed_arg) {
  bool* failed = static_cast<bool*>(failed_arg);
  if (*failed) return;
  elf_section_info* info = elf_section_data(sec);
  elf_ishdr* hdr = &info->own_hdr;
  if (hdr->sh_type != SHT_GROUP || (sec->flags & QUIB_SEC_LINKER_CREATED) || hdr->sh_size == 0) return;
  // At least the 4-byte flag word is required.
  if (hdr->sh_size < 4) {
    quib_assert(false);
    *failed = true;
    return;
  }

  // An sh_info already set is kept; otherwise it becomes the naming symbol's number.
  if (hdr->sh_info == 0) {
    uint32_t index;
    if (!group_symbol_index(output, sec, &index)) {
      *failed = true;
      return;
    }
    hdr->sh_info = index;
  }
  // A naming symbol that the ELF linker marked global (sh_info -2) keeps its mark
  // until the linker's own symbol output replaces it.

  bool present = sec->contents != nullptr;
  // present selects the source: existing contents mean the members are output sections themselves;
  // otherwise each member's output section is used.
  if (!present) {
    sec->contents = static_cast<uint8_t*>(quib_pool_zalloc(output, hdr->sh_size));
    if (!sec->contents) {
      *failed = true;
      return;
    }
  }
  hdr->contents = sec->contents;
  uint8_t* base = sec->contents;
  uint8_t* loc = base + hdr->sh_size;
  // Fills 4-byte words backwards from the end and refuses to write word 0, the flag word. Example:
  // sh_size 12 allows writes at 8 and 4; a third put reports full.
  auto put = [&](uint32_t value) {
    loc -= 4;
    if (loc == base) return false;
    output->target->header_put_32(value, loc);
    return true;
  };

  // Members form a circular list through group_next; the walk stops on returning to first.
  quib_section* first = elf_section_extra(info).group_next;
  bool full = false;
  for (quib_section* elt = first; elt && !full;) {
    quib_section* s = present ? elt : elt->output_section;
    if (s && !quib_is_abs_section(s) && elf_section_data(s)) {
      elf_section_info* out_info = elf_section_data(s);
      elf_section_info* in_info = elf_section_data(elt);
      // Because filling runs backwards, the member's own number lands before its rela and rel
      // numbers in the file.
      for (bool rela : {false, true}) {
        elf_reloc_data& out_r = rela ? out_info->rela : out_info->rel;
        elf_reloc_data& in_r = rela ? in_info->rela : in_info->rel;
        // Without present contents, a relocation section is listed only when its input header is
        // marked SHF_GROUP.
        if (full || !out_r.hdr || !(present || (in_r.hdr && (in_r.hdr->sh_flags & SHF_GROUP)))) continue;
        out_r.hdr->sh_flags |= SHF_GROUP;
        if (!put(static_cast<uint32_t>(out_r.index))) full = true;
      }
      if (!full && !put(number_of(s))) full = true;
    }
    elt = elf_section_extra(elt).group_next;
    if (elt == first) break;
  }
  quib_assert(!full);
  // After overflow every word from offset 4 is considered written, so nothing is cleared.
  if (full) loc = base + 4;
  // Unused words between the flag word and the first entry are zeroed.
  if (loc != base + 4) {
    quib_assert(false);
    memset(base + 4, 0, static_cast<size_t>(loc - base - 4));
  }
  // Link-once sections are marked GRP_COMDAT; others get flag 0.
  output->target->header_put_32(sec->flags & QUIB_SEC_LINK_ONCE ? GRP_COMDAT : 0, base);
}

// Own header number first; otherwise absolute, common and undefined sections map to their reserved
// indexes, and the backend may override. SHN_BAD sets an error but is still returned.
uint32_t elf_shndx_of_section(quib* output, quib_section* section) {
  const elf_section_info* info = quib_is_std_section(section) ? nullptr : elf_section_data(section);
  if (info && info->own_index != 0) return static_cast<uint32_t>(info->own_index);
  uint32_t index;
  if (quib_is_abs_section(section))
    index = SHN_ABS;
  else if (section->flags & QUIB_SEC_COMMON)
    index = SHN_COMMON;
  else if (quib_is_und_section(section))
    index = SHN_UNDEF;
  else
    index = SHN_BAD;
  const elf_backend_hooks* bed = elf_backend_of(output);
  uint32_t special = index;
  if (bed->shndx_of_special_section && bed->shndx_of_special_section(output, section, &special)) index = special;
  if (index == SHN_BAD) quib_set_error(QUIB_ERR_NONREPRESENTABLE_SECTION);
  return index;
}

// At most one kind is expected; rel wins, else rela or null.
elf_ishdr* elf_single_reloc_header(quib_section* section) {
  elf_section_info* info = elf_section_data(section);
  if (info->rel.hdr) {
    quib_assert(info->rela.hdr == nullptr);
    return info->rel.hdr;
  }
  return info->rela.hdr;
}

// With the backend flag, ".plt" relocations target .got.plt, or .got when that is missing; other
// names are looked up as given.
quib_section* elf_section_for_plt_relocs(quib* file, const char* name) {
  if (elf_backend_of(file)->flags.plt_relocs_target_got_plt && strcmp(name, ".plt") == 0) {
    if (quib_section* got_plt = quib_section_by_name(file, ".got.plt")) return got_plt;
    return quib_section_by_name(file, ".got");
  }
  return quib_section_by_name(file, name);
}

// Only PIE output is affected; if the lowest PT_LOAD address is nonzero, the header type becomes
// ET_EXEC. With no program headers, lowest stays all ones, which also gives ET_EXEC.
bool elf_fix_headers_after_layout(quib* output, quib_link_context* link) {
  if (!link || link->output_kind != QUIB_OUTPUT_PIE) return true;
  elf_file_data* d = elf_data(output);
  uint64_t lowest = ~uint64_t{0};
  for (uint32_t i = 0; d->phdrs && i < d->ehdr.e_phnum; i++)
    if (d->phdrs[i].p_type == PT_LOAD && d->phdrs[i].p_vaddr < lowest) lowest = d->phdrs[i].p_vaddr;
  if (lowest != 0) d->ehdr.e_type = ET_EXEC;
  return true;
}

bool elf_write_contents(quib* output) {
  // Layout is computed here if output has not begun.
  if (!output->output_begun && !elf_compute_file_layout(output, nullptr)) return false;
  // A file open for both directions is not written here.
  if (output->direction == QUIB_DIR_BOTH) {
    quib_assert(output->output_begun);
    return true;
  }
  const elf_backend_hooks* bed = elf_backend_of(output);
  elf_file_data* d = elf_data(output);
  elf_output_data* out = d->output;

  bool failed = false;
  // The class table's relocation writer runs per section, sharing the failed flag.
  quib_map_over_sections(output, bed->class_table->write_relocs, &failed);
  if (failed) return false;

  if (!(output->flags & QUIB_F_NO_SECTION_HEADERS)) {
    if (!elf_assign_positions_after_relocs(output)) return false;
    // Replaces builder indexes in sh_name with byte offsets; slot 0 keeps name 0.
    for (uint32_t i = 1; i < d->shdr_count; i++)
      d->shdrs[i]->sh_name = static_cast<uint32_t>(elf_strtab_offset(out->shstrtab_builder, d->shdrs[i]->sh_name));
  }

  for (uint32_t i = 1; i < d->shdr_count; i++) {
    elf_ishdr* hdr = d->shdrs[i];
    if (bed->section_pre_write && !bed->section_pre_write(output, hdr)) return false;
    // Writes contents only for headers that hold data, occupy file space and have an assigned
    // offset.
    if (hdr->contents && hdr->sh_type != SHT_NOBITS && hdr->sh_offset != ELF_NO_OFFSET &&
        !write_at(output, hdr->sh_offset, hdr->contents, hdr->sh_size))
      return false;
  }

  // The name table is emitted only when it has an offset and a header number.
  if (out->shstrtab_builder && d->shstrtab_hdr.sh_offset != ELF_NO_OFFSET && out->shstrtab_index != 0) {
    if (quib_io_seek(output, static_cast<int64_t>(d->shstrtab_hdr.sh_offset), SEEK_SET) != 0 ||
        !elf_strtab_emit(output, out->shstrtab_builder))
      return false;
  }
  // The names are in the file; nothing reads the builder after this.
  elf_strtab_free(out->shstrtab_builder);
  out->shstrtab_builder = nullptr;

  // Order: backend final write, headers, then build-id and package metadata writers; the last
  // writer's result is returned.
  if (!elf_backend_final_write(bed, output)) return false;
  if (!bed->class_table->write_headers(output)) return false;
  if (out->build_id_writer && !out->build_id_writer(output, out->build_id_section)) return false;
  if (out->package_metadata_writer) return out->package_metadata_writer(output, out->package_metadata_section);
  return true;
}

// Core files go through the same writer.
bool elf_write_core_contents(quib* output) { return elf_write_contents(output); }
