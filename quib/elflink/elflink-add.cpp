// The add-symbols operation of the ELF vectors: every global symbol of a
// relocatable object or shared object goes through the merge rules and the
// generic add into the link table, which then learns who references and
// defines it, its size, type, visibility and whether it must be dynamic;
// also warning sections, versioned names, versioned and weak aliases and .stab.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "quib/core/io.h"
#include "quib/core/memory.h"
#include "quib/core/messages.h"
#include "quib/core/quib.h"
#include "quib/core/section.h"
#include "quib/core/symbol.h"
#include "quib/elf/elf-read.h"
#include "quib/elf/elf.h"
#include "quib/elflink/elflink-add.h"
#include "quib/elflink/elflink-relocs.h"
#include "quib/elflink/elflink.h"
#include "quib/link/linker.h"
#include "quib/link/stabs.h"
#include "support/chars.h"

namespace {

constexpr char warning_prefix[] = ".gnu.warning.";
constexpr size_t warning_prefix_length = sizeof warning_prefix - 1;

bool hidden_or_internal(const elf_link_sym* e) {
  uint8_t v = elf_visibility(e->st_other);
  return v == ELF_VISIBILITY_INTERNAL || v == ELF_VISIBILITY_HIDDEN;
}

// ceil(log2(v)), 0 for 0 and 1.
uint32_t log2_ceil(uint64_t v) {
  uint32_t p = 0;
  while (p < 63 && (uint64_t{1} << p) < v) p++;
  return p;
}

// Trailing zero bits of the low 32 bits; "no limit" (32) for 0.
uint32_t trailing_zeros32(uint64_t v) {
  uint32_t low = static_cast<uint32_t>(v);
  if (low == 0) return 32;
  uint32_t n = 0;
  while (!(low & 1)) {
    low >>= 1;
    n++;
  }
  return n;
}

// Warning sections: each defines a warning symbol for the name after the prefix.
bool add_warning_sections(quib* input, quib_link_context* link, bool dynamic) {
  quib_link_table* table = link->link_table;
  for (quib_section* s = input->first_section; s; s = s->next) {
    if (!s->name || strncmp(s->name, warning_prefix, warning_prefix_length) != 0) continue;
    const char* name = s->name + warning_prefix_length;
    if (dynamic) {
      quib_link_sym* e = quib_link_table_lookup(table, name, false, false, true);
      if (e && quib_link_sym_defined(e)) continue;
    }
    uint64_t size = s->size;
    auto* text = static_cast<char*>(quib_pool_alloc(input, size + 1));
    if (!text) return false;
    if (size && !quib_section_get_contents(input, s, text, 0, size)) return false;
    text[size] = '\0';
    if (!_quib_generic_link_add_one_symbol(link, input, name, QUIB_SYM_WARNING, s, 0, text, false, false, nullptr))
      return false;
    if (link->output_kind != QUIB_OUTPUT_RELOCATABLE && link->output_kind != QUIB_OUTPUT_SHARED) {
      s->size = 0;
      s->flags |= QUIB_SEC_EXCLUDE;
    }
  }
  return true;
}

// A named section of the input, made with the flags when missing.
quib_section* input_section(quib* input, const char* name, uint32_t flags) {
  quib_section* s = quib_section_by_name(input, name);
  if (!s) s = quib_section_add_with_flags(input, name, flags);
  return s;
}

// The decorated name of a versioned symbol, or the name itself; null on failure.
const char* decorate(quib* input, quib_link_table* table, const char* name, uint16_t iver, bool defined,
                     quib_section* sec, uint8_t type, const elf_backend_hooks* bed, bool* failed) {
  *failed = false;
  uint32_t number = iver & ELF_VERSYM_VERSION;
  bool hidden = iver & ELF_VERSYM_HIDDEN;
  if (!hidden && number <= 1) return name;
  if (quib_is_abs_section(sec) && !elf_link_is_function_type(bed, type)) return name;
  elf_file_data* d = elf_data(input);
  const char* version;
  if (defined) {
    if (number > d->verdef_count) {
      *failed = true;
      return _quib_fail(QUIB_ERR_BAD_VALUE, "%pB: %s: invalid version %u (max %d)", input, name, number,
                        static_cast<int32_t>(d->verdef_count)),
             nullptr;
    }
    version = number > 1 && d->verdefs[number - 1].node_name ? d->verdefs[number - 1].node_name : "";
  } else {
    version = nullptr;
    for (elf_iverneed* n = d->verrefs; n && !version; n = n->next)
      for (elf_ivernaux* a = n->aux; a; a = a->next)
        if (a->vna_other == number) {
          version = a->name ? a->name : "";
          break;
        }
    if (!version) {
      *failed = true;
      return _quib_fail(QUIB_ERR_BAD_VALUE, "%pB: %s: invalid needed version %d", input, name,
                        static_cast<int32_t>(number)),
             nullptr;
    }
  }
  size_t n = strlen(name), v = strlen(version);
  bool doubled = defined && !hidden;
  auto* out = static_cast<char*>(quib_hash_table_alloc(&table->table, n + v + (doubled ? 3 : 2)));
  if (!out) {
    *failed = true;
    return nullptr;
  }
  memcpy(out, name, n);
  char* p = out + n;
  *p++ = '@';
  if (doubled) *p++ = '@';
  memcpy(p, version, v + 1);
  return out;
}

// The alignment check once a common met a definition.
void check_common_alignment(quib_link_context* link, elf_link_sym* h, const char* name, const elf_isym& isym,
                            quib* input, quib_section* sec, quib* old_input, bool old_common, uint32_t old_alignment) {
  (void)link;
  if (!quib_link_sym_defined(h)) {
    quib_assert(false);
    return;
  }
  uint32_t symbol_alignment = trailing_zeros32(isym.st_value);
  quib_section* def_section = h->section;
  uint32_t normal = symbol_alignment;
  if (def_section && def_section->owner && !elf_link_input_is_dynamic(def_section->owner) &&
      !elf_link_input_is_lto(def_section->owner) && !quib_is_std_section(def_section))
    normal = std::min(symbol_alignment, def_section->align_power);
  uint32_t common;
  quib* common_input;
  quib* normal_input;
  if (old_common) {
    common = old_alignment;
    common_input = old_input;
    normal_input = input;
  } else {
    common = log2_ceil(isym.st_value);
    common_input = input;
    normal_input = old_input;
  }
  if (normal >= common) return;
  auto power = [](uint32_t p) -> uint32_t { return p >= 32 ? 0 : uint32_t{1} << p; };
  if (normal_input)
    _quib_report(
        "warning: alignment %u of normal symbol `%s' in %pB is smaller than %u used by the common "
        "definition in %pB",
        power(normal), name, normal_input, power(common), common_input);
  else
    _quib_report(
        "warning: alignment %u of common symbol `%s' in %pB is greater than the alignment (%u) of its "
        "section %pA",
        power(common), name, common_input, power(normal), def_section ? def_section : sec);
  _quib_report("warning: NOTE: alignment discrepancies can cause real problems.  Investigation is advised.");
}

// Everything adding one input works with.
struct add_state {
  quib* input;
  quib_link_context* link;
  quib_link_table* table;
  elf_link_table* etable;  // null on a table of another kind
  const elf_backend_hooks* bed;
  elf_file_data* d;
  bool dynamic;
  bool just_syms;
  bool lto;
  bool add_needed;
  elf_as_needed_save* save = nullptr;
  const elf_ishdr* hdr = nullptr;
  uint64_t extsymoff = 0;
  uint64_t extsymcount = 0;
  elf_isym* isyms = nullptr;
  uint8_t* versym = nullptr;
  uint64_t versym_count = 0;
  std::vector<elf_link_sym*> weaks;    // weak definitions of a shared object
  std::vector<elf_link_sym*> aliases;  // versioned-alias candidates (name@VER)

  ~add_state() {
    free(isyms);
    free(versym);
    elf_link_as_needed_discard(save);
  }
};

bool read_globals(add_state& s) {
  elf_file_data* d = s.d;
  const elf_ishdr* hdr = &d->symtab_hdr;
  if (s.dynamic && d->dynsym_index) hdr = &d->dynsym_hdr;
  s.hdr = hdr;
  uint32_t sym_size = s.bed->class_table->sym_size;
  uint64_t total = hdr->sh_size / sym_size;
  uint64_t start = hdr->sh_info;
  if (total == 0) return true;
  if (start > total) {
    quib_set_error(QUIB_ERR_BAD_VALUE);
    return false;
  }
  s.extsymoff = start;
  s.extsymcount = total - start;
  if (s.extsymcount == 0) return true;
  s.isyms = quib_elf_get_elf_syms(s.input, hdr, s.extsymcount, start, nullptr, nullptr, nullptr);
  if (!s.isyms) return false;
  if (!d->link_symbols) {
    d->link_symbols = static_cast<elf_link_sym**>(quib_pool_zalloc(s.input, s.extsymcount * sizeof(elf_link_sym*)));
    if (!d->link_symbols) return false;
  }
  if (!s.etable) {
    // Entries of another link's table never stay behind.
    uint64_t bytes = s.extsymcount * sizeof(quib_link_sym*);
    if (d->generic_link_symbols)
      memset(d->generic_link_symbols, 0, bytes);
    else if (!(d->generic_link_symbols = static_cast<quib_link_sym**>(quib_pool_zalloc(s.input, bytes))))
      return false;
  }
  if (s.dynamic) {
    if ((d->verdef_index || d->verneed_index) && !d->verdefs && !d->verrefs &&
        !elf_load_version_info(s.input, s.link->default_imported_symver))
      return false;
    if (d->versym_index && d->versym_hdr.sh_size) {
      s.versym = elf_read_heap(s.input, d->versym_hdr.sh_offset, d->versym_hdr.sh_size);
      if (!s.versym) return false;
      s.versym_count = d->versym_hdr.sh_size / 2;
    }
  }
  return true;
}

// Whether the section of a symbol is discarded: its output is the absolute
// section and it is neither merged nor symbols-only.
bool discarded(const quib_section* sec) {
  return !quib_is_std_section(sec) && sec->output_section == quib_abs_section &&
         sec->sec_info_type != QUIB_SEC_INFO_MERGE && sec->sec_info_type != QUIB_SEC_INFO_JUST_SYMS;
}

// A global symbol's name as the string table holds it, hashed early: for
// starting its lookup some symbols ahead (see quib_hash_table_prefetch) and
// for the lookup itself, so that the name is hashed once.
struct early_key {
  const char* name = nullptr;  // null when not hashed
  quib_hash_key key{};
};

// Global symbol j's early key, when its string table is in memory already;
// none on any fault, which add_one reports.
early_key lookup_key(const add_state& s, uint64_t j) {
  if (j >= s.extsymcount || s.isyms[j].st_name == 0) return {};
  uint32_t index = s.hdr->sh_link;
  if (!s.d->shdrs || index >= s.d->shdr_count) return {};
  const elf_ishdr* strings = s.d->shdrs[index];
  uint64_t offset = s.isyms[j].st_name;
  if (!strings->contents || offset >= strings->sh_size || strings->contents[strings->sh_size - 1] != 0) return {};
  const char* name = reinterpret_cast<const char*>(strings->contents) + offset;
  return {name, quib_hash_key_of(name)};
}

const char* symtab_name(const add_state& s) {
  const char* n = elf_section_string(s.input, s.d->ehdr.e_shstrndx, s.hdr->sh_name);
  return n && *n ? n : ".symtab";
}

// While a link-time-optimisation plugin runs it must learn which symbols the
// ordinary objects' code refers to: every relocation against a global symbol
// marks its entry as referenced from a regular object.
bool mark_relocation_references(add_state& s) {
  quib* input = s.input;
  quib_link_context* link = s.link;
  if (!link->lto_plugin_active || link->output_kind == QUIB_OUTPUT_RELOCATABLE || s.dynamic || s.lto || s.just_syms ||
      s.extsymcount == 0)
    return true;
  uint32_t shift = s.bed->class_table->elf_class == ELFCLASS64 ? 32 : 8;
  bool strip_debug = link->strip == QUIB_STRIP_DEBUGGER || link->strip == QUIB_STRIP_ALL;
  for (quib_section* sec = input->first_section; sec; sec = sec->next) {
    if (sec->reloc_count == 0 || (sec->flags & QUIB_SEC_EXCLUDE) || (strip_debug && (sec->flags & QUIB_SEC_DEBUGGING)))
      continue;
    elf_irela* relocs = elf_link_read_relocs(input, link, sec, nullptr, nullptr, quib_link_may_keep_memory(link));
    if (!relocs) return false;
    for (uint64_t r = 0; r < sec->reloc_count; r++) {
      uint64_t index = relocs[r].r_info >> shift;
      if (index < s.extsymoff || index - s.extsymoff >= s.extsymcount) continue;
      quib_link_sym* entry = s.d->link_symbols[index - s.extsymoff];
      while (entry && (entry->state == QUIB_LINK_INDIRECT || entry->state == QUIB_LINK_WARNING))
        entry = entry->link_target;
      if (entry) entry->ref_by_regular = 1;
    }
    elf_link_free_relocs(sec, relocs);
  }
  return true;
}

bool add_one(add_state& s, uint64_t i, const early_key& early) {
  quib* input = s.input;
  quib_link_context* link = s.link;
  const elf_backend_hooks* bed = s.bed;
  elf_isym isym = s.isyms[i];
  uint64_t index = s.extsymoff + i;

  bool common = elf_backend_common_definition(bed, &isym);
  if (common && link->no_define_common) {
    isym.st_shndx = SHN_UNDEF;
    common = false;
  }

  uint32_t flags = 0;
  uint8_t bind = elf_st_bind(isym.st_info);
  switch (bind) {
    case STB_LOCAL:
      _quib_report("%pB: %s local symbol at index %lu (>= sh_info of %lu)", input, symtab_name(s),
                   static_cast<unsigned long>(index), static_cast<unsigned long>(s.extsymoff));
      if (s.dynamic) return true;
      quib_set_error(QUIB_ERR_BAD_VALUE);
      return false;
    case STB_GLOBAL:
      if (isym.st_shndx != SHN_UNDEF && !common) flags = QUIB_SYM_GLOBAL;
      break;
    case STB_WEAK:
      flags = QUIB_SYM_WEAK;
      break;
    case STB_GNU_UNIQUE:
      flags = QUIB_SYM_UNIQUE;
      break;
    default:
      break;
  }

  quib_section* sec;
  uint64_t value = isym.st_value;
  bool from_discarded = false;
  if (isym.st_shndx == SHN_UNDEF) {
    sec = quib_und_section;
  } else if (isym.st_shndx == SHN_ABS) {
    sec = quib_abs_section;
  } else if (isym.st_shndx == SHN_COMMON) {
    sec = quib_com_section;
    value = isym.st_size;
  } else {
    sec = elf_section_from_index(input, isym.st_shndx);
    if (!sec) sec = quib_abs_section;
    if (discarded(sec)) {
      sec = quib_und_section;
      from_discarded = true;
      isym.st_shndx = SHN_UNDEF;
    } else if ((input->flags & (QUIB_F_EXEC | QUIB_F_DYNAMIC)) && !quib_is_std_section(sec)) {
      value -= sec->vma;
    }
  }

  const char* name = elf_string_from_section(input, s.hdr->sh_link, isym.st_name);
  if (!name) return false;

  bool is_common = sec->flags & QUIB_SEC_COMMON;
  if (is_common && s.lto) {
    sec = input_section(input, "COMMON", QUIB_SEC_ALLOC | QUIB_SEC_COMMON | QUIB_SEC_KEEP | QUIB_SEC_EXCLUDE);
    if (!sec) return false;
  } else if (is_common && elf_st_type(isym.st_info) == STT_TLS && link->output_kind != QUIB_OUTPUT_RELOCATABLE) {
    sec = input_section(input, ".tcommon",
                        QUIB_SEC_ALLOC | QUIB_SEC_THREAD_LOCAL | QUIB_SEC_COMMON | QUIB_SEC_LINKER_CREATED);
    if (!sec) return false;
  } else if (bed->add_symbol_hook) {
    if (!bed->add_symbol_hook(input, link, &isym, &name, &flags, &sec, &value)) return false;
    if (!name) return true;
  }
  if (!sec) quib_abort("elf_link_add_object_symbols");

  uint8_t type = elf_st_type(isym.st_info);
  if (type == STT_TLS && s.just_syms) return true;

  bool definition = !quib_is_und_section(sec) && !(sec->flags & QUIB_SEC_COMMON);
  bool type_change_ok = bed->flags.type_change_ok;
  bool size_change_ok = false;

  // Versions.
  uint16_t iver = 0;
  if (s.etable) {
    if (s.versym) {
      if (index >= s.versym_count) return _quib_fail(QUIB_ERR_BAD_VALUE, "%pB: not enough version information", input);
      elf_swap_in_versym(input, s.versym + index * 2, &iver);
    } else if (s.dynamic && link->default_imported_symver) {
      iver = static_cast<uint16_t>(s.d->verdef_count);
    }
    bool failed = false;
    name = decorate(input, s.table, name, iver, definition, sec, type, bed, &failed);
    if (failed) return false;
  }

  if (!s.dynamic && definition && input->no_export && elf_visibility(isym.st_other) != ELF_VISIBILITY_INTERNAL)
    isym.st_other = static_cast<uint8_t>((isym.st_other & ~3u) | ELF_VISIBILITY_HIDDEN);

  constexpr uint32_t no_alignment = ~0u;
  elf_merge_outcome merged{};
  merged.section = sec;
  merged.value = value;
  merged.old_alignment = no_alignment;
  merged.type_change_ok = type_change_ok;
  merged.size_change_ok = size_change_ok;
  if (s.etable) {
    const quib_hash_key* key = early.name && early.name == name ? &early.key : nullptr;
    if (!elf_link_merge_symbol(link, {input, name, &isym, sec, value, false, key}, &merged)) return false;
  }
  elf_link_sym* h = merged.entry;
  quib* old_input = merged.old_input;
  bool old_weak = merged.old_weak;
  uint32_t old_alignment = merged.old_alignment;
  bool skip = merged.skip;
  quib* override = merged.override;
  bool matched = merged.matched;
  sec = merged.section;
  value = merged.value;
  type_change_ok = merged.type_change_ok;
  size_change_ok = merged.size_change_ok;
  bool old_common = false;
  quib_link_sym* hi_found;

  if (s.etable) {
    if (skip) {
      // A symbol that lost (a second definition, a weak one after a strong
      // one) is still what this input's relocations name: they resolve to
      // the entry, as for a symbol defined elsewhere.
      if (!s.dynamic && h) s.d->link_symbols[i] = elf_link_followed(h);
      return true;
    }
    if (override && matched) definition = false;
    // A hidden version (foo@V1) keeps its definition too, so that a reference
    // naming that version finds what the output's version tables need.
    elf_link_sym* real = elf_link_followed(h);
    if (definition && real && real->version_state != ELF_VERSION_NONE && s.d->verdefs &&
        (iver & ELF_VERSYM_VERSION) > 1 && (iver & ELF_VERSYM_VERSION) <= s.d->verdef_count)
      elf_link_extra_for(s.table, real)->verdef = &s.d->verdefs[(iver & ELF_VERSYM_VERSION) - 1];
  }
  old_common = old_alignment != no_alignment;
  if (!old_common) old_alignment = 0;

  quib_link_sym* slot = h;
  bool collect = bed->flags.collects_constructors;
  if (!_quib_generic_link_add_one_symbol(link, override ? override : input, name, flags, sec, value, nullptr, false,
                                         collect, &slot))
    return false;
  hi_found = slot;
  if (!s.etable) {
    // Section garbage collection follows relocations to these entries.
    if (s.d->generic_link_symbols) s.d->generic_link_symbols[i] = hi_found;
    return true;
  }

  auto* hi = static_cast<elf_link_sym*>(hi_found);
  h = elf_link_followed(hi);
  if (!h) return false;
  s.d->link_symbols[i] = h;
  if (from_discarded) h->symtab_index = ELF_SYMTAB_DISCARDED;

  bool weak_def = bind == STB_WEAK && definition;
  if (s.dynamic && weak_def && !elf_link_is_function_type(bed, type) && !elf_link_extra(h).alias) s.weaks.push_back(h);

  bool sym_common = (isym.st_shndx == SHN_COMMON) || (sec->flags & QUIB_SEC_COMMON);
  if (sym_common && h->state == QUIB_LINK_COMMON && h->common_info) {
    uint32_t align = isym.st_shndx == SHN_COMMON ? log2_ceil(isym.st_value) : sec->align_power;
    h->common_info->alignment_power = std::max(old_alignment, align);
  }

  bool dynsym = false;
  bool undefined_sym = quib_is_und_section(sec);
  if (s.lto) {
    if (undefined_sym && bind != STB_WEAK) h->ir_ref_strong = 1;
  } else if (!s.dynamic) {
    if (!definition) {
      h->obj_ref = 1;
      if (bind != STB_WEAK) h->obj_ref_strong = 1;
    } else {
      h->obj_def = 1;
      if (h->dyn_def) {
        h->dyn_def = 0;
        h->dyn_ref = 1;
      }
    }
  } else {
    if (!definition) {
      h->dyn_ref = 1;
      hi->dyn_ref = 1;
    } else {
      h->dyn_def = 1;
      hi->dyn_def = 1;
    }
  }
  if (!(hi != h && hi->forced_local)) {
    if (!s.dynamic) {
      dynsym = link->output_kind == QUIB_OUTPUT_SHARED || h->dyn_ref || h->dyn_def;
    } else {
      dynsym = h->obj_ref || h->obj_def;
      if (!dynsym && h->weak_alias) {
        elf_link_sym* real = elf_link_real_definition(h);
        dynsym = real != h && real->dynsym_index != -1;
      }
    }
  }

  if ((definition || (!override && h->state == QUIB_LINK_COMMON)) &&
      !(hi != h && hi->version_state == ELF_VERSION_HIDDEN)) {
    if (!elf_link_add_default_version(input, link, hi, name, &isym, sec, value, &dynsym)) return false;
    h = elf_link_followed(hi);
    s.d->link_symbols[i] = h;
  }

  if ((old_common || sym_common) && h->state != QUIB_LINK_COMMON)
    check_common_alignment(link, h, name, isym, input, sec, old_input, old_common, old_alignment);

  if (isym.st_size != 0 && !undefined_sym && (definition || h->sym_size == 0)) {
    if (h->sym_size != 0 && h->sym_size != isym.st_size && !size_change_ok) {
      _quib_report("warning: size of symbol `%s' changed from %llu in %pB to %llu in %pB", name,
                   static_cast<unsigned long long>(h->sym_size), old_input,
                   static_cast<unsigned long long>(isym.st_size), input);
      _quib_report("warning: NOTE: size discrepancies can cause real problems.  Investigation is advised.");
    }
    h->sym_size = isym.st_size;
  }
  if (h->state == QUIB_LINK_COMMON) h->sym_size = h->size;

  if (type != STT_NOTYPE &&
      ((definition && bind != STB_WEAK) || (old_weak && h->state == QUIB_LINK_COMMON) || h->elf_type == STT_NOTYPE)) {
    uint8_t new_type = type;
    if (new_type == ELF_STT_GNU_IFUNC && s.dynamic) new_type = STT_FUNC;
    if (h->elf_type != new_type) {
      if (h->elf_type != STT_NOTYPE && !type_change_ok)
        _quib_report("warning: type of symbol `%s' changed from %d to %d in %pB", name,
                     static_cast<int32_t>(h->elf_type), static_cast<int32_t>(new_type), input);
      h->elf_type = new_type;
    }
  }

  elf_link_merge_symbol_visibility(input, h, isym.st_other, sec, definition, s.dynamic);

  if ((definition && link->output_kind != QUIB_OUTPUT_RELOCATABLE && (sec->flags & QUIB_SEC_DEBUGGING)) || s.lto)
    dynsym = false;
  if (definition) {
    h->target_byte = isym.target_mark;
    h->unique_global = (flags & QUIB_SYM_UNIQUE) != 0;
  }

  if (definition && !s.dynamic && !s.lto) {
    const char* at = strchr(name, '@');
    if (at && at[1] != '@') s.aliases.push_back(h);
  }

  if (dynsym && h->dynsym_index == -1) {
    if (!elf_link_record_dynamic_symbol(link, h)) return false;
    if (h->weak_alias) {
      elf_link_sym* real = elf_link_real_definition(h);
      if (real != h && real->dynsym_index == -1 && !elf_link_record_dynamic_symbol(link, real)) return false;
    }
  } else if (h->dynsym_index != -1 && hidden_or_internal(h)) {
    elf_backend_hide_symbol(link, h, true);
    dynsym = false;
  }

  if (s.dynamic && !s.add_needed && matched && definition && h->state != QUIB_LINK_INDIRECT) {
    if (!elf_link_as_needed_decide(input, link, h, name, old_input, dynsym, &s.add_needed)) return false;
  }
  return true;
}

// An object that defines name and name@VER at one place: name stands for name@VER.
void bind_versioned_aliases(add_state& s) {
  if (s.link->output_kind == QUIB_OUTPUT_RELOCATABLE || s.aliases.empty()) return;
  // The first slot of each entry, so that rebinding a slot is one lookup.
  std::unordered_map<elf_link_sym*, uint64_t> first_slot;
  for (uint64_t i = 0; i < s.extsymcount; i++)
    if (s.d->link_symbols[i]) first_slot.emplace(s.d->link_symbols[i], i);
  for (elf_link_sym* h : s.aliases) {
    if (!quib_link_sym_defined(h)) continue;
    const char* at = strchr(h->string, '@');
    if (!at) continue;
    std::string plain(h->string, static_cast<size_t>(at - h->string));
    auto* e = static_cast<elf_link_sym*>(quib_link_table_lookup(s.table, plain.c_str(), false, false, false));
    if (!e || e == h || e->state != h->state || e->value != h->value || e->section != h->section) continue;
    elf_backend_hide_symbol(s.link, e, true);
    e->state = QUIB_LINK_INDIRECT;
    e->link_target = h;
    elf_backend_copy_indirect_symbol(s.link, h, e);
    if (auto it = first_slot.find(e); it != first_slot.end()) s.d->link_symbols[it->second] = h;
  }
}

// Weak definitions of a shared object join the ring of the strong definition at their place.
void link_weak_aliases(add_state& s) {
  if (s.weaks.empty()) return;
  std::vector<elf_link_sym*> defs;
  for (uint64_t i = 0; i < s.extsymcount; i++) {
    elf_link_sym* e = s.d->link_symbols[i];
    if (!e || e->state != QUIB_LINK_DEFINED || elf_link_is_function_type(s.bed, e->elf_type)) continue;
    defs.push_back(e);
  }
  std::sort(defs.begin(), defs.end(),
            [](const elf_link_sym* a, const elf_link_sym* b) { return elf_link_weakdef_compare(a, b) < 0; });
  defs.erase(std::unique(defs.begin(), defs.end()), defs.end());
  for (elf_link_sym* w : s.weaks) {
    if (w->extra) w->extra->alias = nullptr;
    if (!quib_link_sym_defined(w)) continue;
    auto below = [](const elf_link_sym* e, const elf_link_sym* key) {
      if (static_cast<int64_t>(e->value) != static_cast<int64_t>(key->value))
        return static_cast<int64_t>(e->value) < static_cast<int64_t>(key->value);
      return e->section->id < key->section->id;
    };
    auto same_place = [w](const elf_link_sym* e) { return e->value == w->value && e->section == w->section; };
    auto first = std::lower_bound(defs.begin(), defs.end(), w, below);
    auto last = first;
    while (last != defs.end() && same_place(*last)) ++last;
    // The real definition: from the end of the run back, the first that is not w.
    elf_link_sym* real = nullptr;
    for (auto it = last; it != first;) {
      --it;
      if (*it != w) {
        real = *it;
        break;
      }
    }
    if (!real) continue;
    w->weak_alias = 1;
    elf_link_sym_extra* ring = elf_link_extra_for(s.table, real);
    elf_link_extra_for(s.table, w)->alias = ring->alias ? ring->alias : real;
    ring->alias = w;
    if (w->dynsym_index != -1 && real->dynsym_index == -1) elf_link_record_dynamic_symbol(s.link, real);
    if (real->dynsym_index != -1 && w->dynsym_index == -1) elf_link_record_dynamic_symbol(s.link, w);
  }
}

bool strips_debugging(const quib_link_context* link) {
  return link->strip == QUIB_STRIP_DEBUGGER || link->strip == QUIB_STRIP_ALL;
}

// ".stab" or ".stab." followed by a digit.
bool is_stab_name(const char* name) {
  if (!name || !str_starts_with(name, ".stab")) return false;
  return name[5] == '\0' || (name[5] == '.' && name[6] >= '0' && name[6] <= '9');
}

// The .stab sections of an object join the link's shared stab strings.
bool register_stabs(add_state& s) {
  quib_link_context* link = s.link;
  quib* input = s.input;
  if (s.dynamic || link->traditional_format || !s.etable || strips_debugging(link)) return true;
  quib_section* stabstr = quib_section_by_name(input, ".stabstr");
  if (!stabstr) return true;
  uint64_t string_offset = 0;  // the input's .stab sections share its .stabstr
  for (quib_section* sec = input->first_section; sec; sec = sec->next) {
    if (!is_stab_name(sec->name) || (sec->flags & QUIB_SEC_MERGE) || discarded(sec)) continue;
    if (!s.etable->stab_info) {
      s.etable->stab_info =
          static_cast<quib_stab_link_info*>(quib_hash_table_alloc(&s.table->table, sizeof(quib_stab_link_info)));
      if (!s.etable->stab_info) return false;
      *s.etable->stab_info = quib_stab_link_info{};
    }
    quib_stab_section_info* info = nullptr;
    if (!_quib_stabs_merge_section(input, s.etable->stab_info, sec, stabstr, &info, &string_offset)) return false;
    if (!info) continue;
    quib_section_extra_for(sec)->merge_info.stab = info;
    sec->sec_info_type = QUIB_SEC_INFO_STABS;
  }
  return true;
}

bool add_symbols(add_state& s) {
  quib* input = s.input;
  quib_link_context* link = s.link;
  const elf_backend_hooks* bed = s.bed;

  if (s.dynamic) {
    if (link->output_kind == QUIB_OUTPUT_RELOCATABLE) {
      quib_set_error(QUIB_ERR_INVALID_OPERATION);
      return false;
    }
    if (!s.etable || !link->output || input->target != link->output->target) {
      quib_set_error(QUIB_ERR_WRONG_FORMAT);
      return false;
    }
  }
  if (link->warn_alternate_em && bed->machine_code && s.d->ehdr.e_machine != bed->machine_code) {
    uint32_t em = s.d->ehdr.e_machine;
    if ((bed->alt_machine_1 && em == bed->alt_machine_1) || (bed->alt_machine_2 && em == bed->alt_machine_2))
      _quib_report("alternate ELF machine code found (%d) in %pB, expecting %d", static_cast<int32_t>(em), input,
                   static_cast<int32_t>(bed->machine_code));
  }

  if (!add_warning_sections(input, link, s.dynamic)) return false;

  s.just_syms = input->first_section && input->first_section->sec_info_type == QUIB_SEC_INFO_JUST_SYMS;
  if (s.dynamic && s.just_syms) quib_abort("elf_link_add_object_symbols");

  if (!s.dynamic) {
    bool pic = quib_link_pic(link);
    bool wants = pic || (link->output_kind != QUIB_OUTPUT_RELOCATABLE && link->no_dynamic_linker &&
                         (link->export_dynamic || link->dynamic));
    if (!s.just_syms && wants && s.etable && link->output && input->target == link->output->target &&
        !s.etable->dynamic_sections_created && !elf_link_create_dynamic_sections(input, link))
      return false;
  } else {
    bool already_loaded = false;
    s.add_needed = false;
    if (!elf_link_read_shared_dynamic(input, link, &s.add_needed, &already_loaded)) return false;
    if (already_loaded) return true;
    if (s.add_needed && !elf_link_create_dynamic_sections(input, link)) return false;
  }

  if (!read_globals(s)) return false;
  if (s.dynamic && (elf_link_get_dyn_lib_class(input) & ELF_DYN_LIB_AS_NEEDED) &&
      !elf_link_as_needed_save(input, link, &s.save))
    return false;
  if (s.versym && s.extsymoff > s.versym_count)
    return _quib_fail(QUIB_ERR_BAD_VALUE, "%pB: invalid version offset %lx (max %lx)", input,
                      static_cast<unsigned long>(s.extsymoff), static_cast<unsigned long>(s.versym_count));
  if (link->output_kind != QUIB_OUTPUT_RELOCATABLE && input->lto_slim)
    _quib_report("%pB: plugin needed to handle lto object", input);

  // Lookups of the symbols a few ahead are started before each symbol is
  // added: the bucket twelve ahead, the chain's head six ahead, the entry
  // behind a head of another name three ahead (each stage reads what the one
  // before fetched); each name hashed once for all and for its lookup.
  constexpr uint64_t lookup_ahead = 12;
  constexpr uint64_t head_ahead = lookup_ahead / 2;
  constexpr uint64_t past_head_ahead = lookup_ahead / 4;
  early_key ahead[lookup_ahead];
  const quib_hash_table* names = &s.table->table;
  for (uint64_t j = 0; j < lookup_ahead; j++) ahead[j] = lookup_key(s, j);
  for (uint64_t i = 0; i < s.extsymcount; i++) {
    uint64_t here = i % lookup_ahead;
    early_key current = ahead[here];
    ahead[here] = lookup_key(s, i + lookup_ahead);
    if (ahead[here].name) quib_hash_table_prefetch(names, ahead[here].key, quib_hash_fetch::bucket);
    if (const early_key& k = ahead[(i + head_ahead) % lookup_ahead]; k.name)
      quib_hash_table_prefetch(names, k.key, quib_hash_fetch::head);
    if (const early_key& k = ahead[(i + past_head_ahead) % lookup_ahead]; k.name)
      quib_hash_table_prefetch(names, k.key, quib_hash_fetch::past_head);
    if (!add_one(s, i, current)) return false;
  }
  if (!mark_relocation_references(s)) return false;

  if (s.dynamic) {
    bool rolled_back = false;
    elf_as_needed_save* save = s.save;
    s.save = nullptr;  // the finish releases it
    if (!elf_link_as_needed_finish(input, link, save, s.add_needed, &rolled_back)) return false;
    if (rolled_back) return true;
  }

  bind_versioned_aliases(s);
  link_weak_aliases(s);

  if (s.dynamic && s.etable) {
    if (s.add_needed) {
      auto* loaded = static_cast<elf_loaded_entry*>(quib_hash_table_alloc(&s.table->table, sizeof(elf_loaded_entry)));
      if (!loaded) return false;
      loaded->input = input;
      loaded->next = s.etable->loaded;
      s.etable->loaded = loaded;
    } else if (elf_link_get_dyn_lib_class(input) & ELF_DYN_LIB_FOR_OTHER_LIBRARY) {
      elf_link_set_dyn_lib_class(input, elf_link_get_dyn_lib_class(input) | ELF_DYN_LIB_NO_NEEDED);
    }
  }
  return register_stabs(s);
}

}  // namespace

int elf_link_weakdef_compare(const elf_link_sym* a, const elf_link_sym* b) {
  auto sign = [](auto x, auto y) { return x < y ? -1 : (x > y ? 1 : 0); };
  if (int c = sign(static_cast<int64_t>(a->value), static_cast<int64_t>(b->value))) return c;
  if (int c = sign(a->section->id, b->section->id)) return c;
  if (int c = sign(static_cast<int64_t>(a->sym_size), static_cast<int64_t>(b->sym_size))) return c;
  if (int c = sign(a->elf_type, b->elf_type)) return c;
  const char* p = a->string;
  const char* q = b->string;
  while (*p && *p == *q) {
    p++;
    q++;
  }
  if (*p == *q) return 0;
  if (*p == '_') return -1;
  if (*q == '_') return 1;
  return sign(static_cast<unsigned char>(*p), static_cast<unsigned char>(*q));
}

// An input section asking for more alignment than any program needs comes from
// a damaged file; honouring it would pad the output by gigabytes.  Refused here,
// where the message reaches the user (during recognition it would not).
namespace {
bool input_alignments_sound(quib* input) {
  for (quib_section* s = input->first_section; s; s = s->next) {
    if (s->align_power <= ELF_MAX_INPUT_ALIGN_POWER) continue;
    return _quib_fail(QUIB_ERR_BAD_VALUE, "%pB: section `%pA' asks for an alignment of 2**%u, more than 2**%u", input,
                      static_cast<const quib_section*>(s), s->align_power, ELF_MAX_INPUT_ALIGN_POWER);
  }
  return true;
}

// Whether a section of a relocatable input comes from the file, not from the linker.
bool from_file(const quib_section* s) {
  return !(s->flags & (QUIB_SEC_LINKER_CREATED | QUIB_SEC_IN_MEMORY)) && elf_section_data(s)->own_index > 0;
}

// Whether the link reads this section of a relocatable input from the file:
// not one the linker made, nor one it leaves out whatever the script says.
bool read_from_file(const quib_section* s, const quib_link_context* link) {
  if (!from_file(s)) return false;
  if ((s->flags & QUIB_SEC_EXCLUDE) && link->output_kind != QUIB_OUTPUT_RELOCATABLE) return false;
  return !((s->flags & QUIB_SEC_DEBUGGING) && strips_debugging(link));
}

const char* reloc_section_name(quib* input, const elf_file_data* d, const elf_ishdr* hdr) {
  const char* name = elf_section_string(input, d->ehdr.e_shstrndx, hdr->sh_name);
  return name ? name : "";
}

bool past_end(quib* input, uint64_t bound, const elf_file_data* d, const quib_section* target, const elf_ishdr* hdr) {
  if (!elf_bytes_past_bound(bound, hdr->sh_offset, hdr->sh_size)) return false;
  _quib_report(
      "%pB: relocation section `%s' of section `%pA' runs past the end of the file (%#llx bytes at offset %#llx)",
      input, reloc_section_name(input, d, hdr), target, static_cast<unsigned long long>(hdr->sh_size),
      static_cast<unsigned long long>(hdr->sh_offset));
  quib_set_error(QUIB_ERR_FILE_TRUNCATED);
  return true;
}

// A section without bytes: no relocation pass looks at it, so relocations
// given to it (most likely meant for another section, which then goes
// unrelocated) would be dropped without a word.  Each must lie inside it: a
// field needs bytes, and a field of none may stand at its end at most.
bool relocs_inside_empty_section(quib* input, quib_link_context* link, quib_section* s, uint64_t rel_entries) {
  elf_irela* relocs = elf_link_read_relocs(input, link, s, nullptr, nullptr, false);
  if (!relocs) return false;
  const elf_backend_hooks* bed = elf_backend_of(input);
  uint32_t per = bed->class_table->relocs_per_entry;
  bool ok = true;
  for (uint64_t i = 0; ok && i < s->reloc_count; i += per) {
    elf_to_howto_fn to_howto = elf_backend_to_howto(bed, i >= rel_entries * per);
    quib_reloc r{};
    if (!to_howto || !to_howto(input, &r, &relocs[i]) || !r.howto) {
      if (!to_howto) quib_set_error(QUIB_ERR_INVALID_OPERATION);
      ok = false;
    } else if (r.howto->field_bytes != 0 || relocs[i].r_offset > s->size) {
      ok = _quib_fail(QUIB_ERR_BAD_VALUE, "%pB(%pA+%#llx): %s relocation outside the section", input,
                      static_cast<const quib_section*>(s), static_cast<unsigned long long>(relocs[i].r_offset),
                      r.howto->name);
    }
  }
  elf_link_free_relocs(s, relocs);
  return ok;
}

// The relocation sections of a section: within the file, whole entries, and
// none outside a section without bytes.  Those of a section the link does
// not read are left alone unless the section has no bytes.
bool reloc_sections_sound(quib* input, quib_link_context* link, const elf_file_data* d, uint64_t bound, quib_section* s,
                          bool read) {
  elf_section_info* info = elf_section_data(s);
  bool empty = !(s->flags & QUIB_SEC_HAS_CONTENTS) || s->size == 0;
  if (!read && !empty) return true;
  bool any = false;
  for (const elf_ishdr* hdr : {info->rel.hdr, info->rela.hdr}) {
    if (!hdr) continue;
    // Held against the bound as read: only a file with a header past it can
    // have one here.
    if (input->section_past_end && past_end(input, bound, d, s, hdr)) return false;
    if (hdr->sh_size % hdr->sh_entsize != 0)
      return _quib_fail(QUIB_ERR_BAD_VALUE, "%pB(%s): relocation section size is not a multiple of its entry size",
                        input, reloc_section_name(input, d, hdr));
    any |= hdr->sh_size != 0;
  }
  const elf_ishdr* rel = info->rel.hdr;
  return !any || !empty || relocs_inside_empty_section(input, link, s, rel ? rel->sh_size / rel->sh_entsize : 0);
}

// A relocation section the reader could not pair with the symbol table and
// a target section is left a plain section: its bytes would be copied as data
// (a script may place them among the dynamic relocations) and its relocations
// never applied.  One that applies to a relocation section is refused in any
// input; in a relocatable input so is one whose symbol table or target is
// not a valid one (compressed relocation sections are left as they are).
bool unpaired_reloc_section(quib* input, const elf_file_data* d, const quib_section* s) {
  const elf_ishdr& own = elf_section_data(s)->own_hdr;
  if (own.sh_type != SHT_REL && own.sh_type != SHT_RELA) return false;
  const elf_ishdr* target = own.sh_info != 0 && own.sh_info < d->shdr_count ? d->shdrs[own.sh_info] : nullptr;
  auto index = static_cast<uint32_t>(elf_section_data(s)->own_index);
  if (target && (target->sh_type == SHT_REL || target->sh_type == SHT_RELA)) {
    const char* name = elf_section_string(input, d->ehdr.e_shstrndx, target->sh_name);
    _quib_report("%pB: relocation section `%pA' applies to relocation section `%s'", input, s, name ? name : "");
  } else if (d->ehdr.e_type != ET_REL || (own.sh_flags & SHF_COMPRESSED)) {
    return false;
  } else if (own.sh_link >= d->shdr_count) {
    // The reader has reported this link already.
  } else if (own.sh_link == 0 || own.sh_link != d->symtab_index) {
    _quib_report("%pB: invalid link %u for reloc section %s (index %u)", input, own.sh_link, s->name, index);
  } else if (!target) {
    _quib_report("%pB: invalid info %u for reloc section %s (index %u)", input, own.sh_info, s->name, index);
  } else {
    return false;
  }
  quib_set_error(QUIB_ERR_BAD_VALUE);
  return true;
}

// Sizes and counts come from the section headers, which the reader keeps as
// they are (with a warning when they pass the end of the file).  The link
// sizes buffers from them, so a section or relocation section whose bytes
// the file cannot hold is refused before anything is made for it, and so is
// a relocation section that pairs with no symbol table and target, or whose
// entries could not all be applied.
bool input_sections_sound(quib* input, quib_link_context* link) {
  if (elf_link_input_is_dynamic(input) ||
      (input->first_section && input->first_section->sec_info_type == QUIB_SEC_INFO_JUST_SYMS))
    return true;
  elf_file_data* d = elf_data(input);
  uint64_t bound = quib_io_size_limit(input);
  // The reader held every section header against the same bound: when none
  // ran past it, a section still as its header describes it (not
  // compressed, not resized) cannot, nor can its relocation sections.
  bool headers_within = !input->section_past_end;
  for (quib_section* s = input->first_section; s; s = s->next) {
    if (!from_file(s)) continue;
    bool read = read_from_file(s, link);
    if (read && unpaired_reloc_section(input, d, s)) return false;
    if ((s->flags & QUIB_SEC_RELOC) && !reloc_sections_sound(input, link, d, bound, s, read)) return false;
    if (!read || (headers_within && s->compress_status == QUIB_CS_NONE && s->raw_size == 0)) continue;
    elf_section_info* info = elf_section_data(s);
    const elf_ishdr& own = info->own_hdr;
    if (_quib_section_size_insane(input, s, bound)) {
      if (quib_error_code() == QUIB_ERR_FILE_TRUNCATED)
        _quib_report("%pB: section `%pA' runs past the end of the file (%#llx bytes at offset %#llx)", input,
                     static_cast<const quib_section*>(s), static_cast<unsigned long long>(own.sh_size),
                     static_cast<unsigned long long>(own.sh_offset));
      else
        _quib_report("%pB: compressed section `%pA' claims %#llx bytes, more than the file can hold", input,
                     static_cast<const quib_section*>(s), static_cast<unsigned long long>(s->size));
      return false;
    }
  }
  return true;
}
}  // namespace

bool elf_link_add_object_symbols(quib* input, quib_link_context* link) {
  elf_file_data* d = input->target && input->target->flavour == QUIB_FLAVOUR_ELF ? elf_data(input) : nullptr;
  const elf_backend_hooks* bed = elf_backend_of(input);
  if (!d || !bed || !bed->class_table) {
    quib_set_error(QUIB_ERR_WRONG_FORMAT);
    return false;
  }
  if (!input_alignments_sound(input) || !input_sections_sound(input, link)) return false;
  add_state s{};
  s.input = input;
  s.link = link;
  s.table = link->link_table;
  s.etable = elf_link_table_of(link);
  s.bed = bed;
  s.d = d;
  s.dynamic = elf_link_input_is_dynamic(input);
  s.lto = elf_link_input_is_lto(input);
  return add_symbols(s);
}

bool elf_link_add_input_symbols(quib* file, quib_link_context* link) {
  switch (file->format) {
    case QUIB_FORMAT_OBJECT:
      return elf_link_add_object_symbols(file, link);
    case QUIB_FORMAT_ARCHIVE:
      return elf_link_add_archive_symbols(file, link);
    default:
      quib_set_error(QUIB_ERR_WRONG_FORMAT);
      return false;
  }
}
