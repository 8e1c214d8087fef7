// Symbol output of the ELF final link: the one routine every .symtab entry
// passes through (back-end veto, unique local names, .strtab, buffering), the
// link-table walk that writes the global and forced-local symbols into
// .symtab (the back end has its say in a dynamic symbol's record, and the
// finished entry goes to the .dynsym family, which writes it with .hash and
// .gnu.version) and reports what cannot be written, and the flush of the
// buffered entries into .symtab once .strtab is final.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "quib/core/link-context.h"
#include "quib/core/messages.h"
#include "quib/core/quib.h"
#include "quib/core/section.h"
#include "quib/elf/elf-strtab.h"
#include "quib/elf/elf-write.h"
#include "quib/elflink/elflink-add.h"
#include "quib/elflink/elflink-dynsym.h"
#include "quib/elflink/elflink-final.h"
#include "quib/elflink/elflink-relocs.h"
#include "quib/link/linker.h"

namespace {

constexpr uint32_t NO_NAME = UINT32_MAX;
// The policies of unresolved symbols in the link settings.
constexpr uint8_t UNRESOLVED_IGNORE = 1;
constexpr uint8_t UNRESOLVED_REPORT = 2;

// A null file counts as not claimed.
bool plugin_claimed(const quib* file) { return file && file->plugin_state == 1; }

bool relocatable(const quib_link_context* link) { return link->output_kind == QUIB_OUTPUT_RELOCATABLE; }

bool undefined(const quib_link_sym* e) { return e->state == QUIB_LINK_UNDEFINED || e->state == QUIB_LINK_UNDEFWEAK; }

// With no keep table nothing is kept, so under QUIB_STRIP_SOME every symbol that reaches that test
// is stripped.
bool in_keep_list(quib_link_context* link, const char* name) {
  return link->keep_table && quib_hash_table_lookup(link->keep_table, name, false, false);
}

// True when a non-absolute input section was mapped to an absolute output section, which marks it
// as discarded. Merge and just-syms sections never count.
bool discarded_section(const quib_section* s) {
  return !quib_is_abs_section(s) && s->output_section && quib_is_abs_section(s->output_section) &&
         s->sec_info_type != QUIB_SEC_INFO_MERGE && s->sec_info_type != QUIB_SEC_INFO_JUST_SYMS;
}

// Loops until the state is neither indirect nor warning. Each link_target along the chain must be
// set.
elf_link_sym* follow(elf_link_sym* e) {
  while (e->state == QUIB_LINK_INDIRECT || e->state == QUIB_LINK_WARNING)
    e = static_cast<elf_link_sym*>(e->link_target);
  return e;
}

// foo@@VER from a shared object reads foo@VER in .symtab: the text before the
// first '@' and the text from the last '@' on.
const char* single_version_name(quib* output, const char* name) {
  // For "foo@@VER", first and last '@' sit at 3 and 4, head is 3 and tail is "@VER", giving
  // "foo@VER". A name with one '@' or none comes back unchanged, and nullptr means only that the
  // pool allocation failed.
  const char* first = strchr(name, '@');
  const char* last = first ? strrchr(name, '@') : nullptr;
  if (!first || first == last) return name;
  size_t head = static_cast<size_t>(first - name), tail = strlen(last);
  auto* copy = static_cast<char*>(quib_pool_alloc(output, head + tail + 1));
  if (!copy) return nullptr;
  memcpy(copy, name, head);
  memcpy(copy + head, last, tail + 1);
  return copy;
}

// name.N with the name's next number (hexadecimal, from 0).
const char* unique_local_name(elf_final_link_state* state, const char* name) {
  // A zero length marks an entry not yet used, and its length is filled once. Successive calls for
  // "x" yield "x.0", "x.1", …, "x.f", "x.10". The count advances only when the copy succeeds.
  auto* e = static_cast<elf_local_name_entry*>(quib_hash_table_lookup(state->local_names, name, true, true));
  if (!e) return nullptr;
  if (e->length == 0) e->length = strlen(name);
  char number[24];
  // A dot plus at most 16 hex digits and the terminator fit in 24 bytes.
  int n = snprintf(number, sizeof number, ".%llx", static_cast<unsigned long long>(e->count));
  auto* copy = static_cast<char*>(quib_pool_alloc(state->output, e->length + static_cast<uint64_t>(n) + 1));
  if (!copy) return nullptr;
  memcpy(copy, name, e->length);
  memcpy(copy + e->length, number, static_cast<size_t>(n) + 1);
  e->count++;
  return copy;
}

// Capacity grows from 0 to 20, then 40, 80 and so on, in entries of sym_size bytes. On failure the
// old buffer and capacity stay as they were.
bool grow_buffer(elf_final_link_state* state, elf_link_table* table, uint32_t sym_size) {
  if (table->output_symbol_count < state->symbuf_capacity) return true;
  uint64_t capacity = state->symbuf_capacity ? state->symbuf_capacity * 2 : 20;
  void* grown = quib_heap_realloc(table->output_symbol_buffer, capacity * sym_size);
  if (!grown) return false;
  table->output_symbol_buffer = grown;
  state->symbuf_capacity = capacity;
  return true;
}

// Stops the walk: the link fails.
bool fail(elf_extsym_walk* walk) {
  walk->failed = true;
  return false;
}

// Protected and default visibility both take other_word.
const char* visibility_word(uint8_t other, const char* internal, const char* hidden, const char* other_word) {
  switch (elf_st_visibility(other)) {
    case STV_INTERNAL:
      return internal;
    case STV_HIDDEN:
      return hidden;
    default:
      return other_word;
  }
}

}  // namespace

// Returns ELF_OUTSYM_WRITTEN once the symbol is buffered, ELF_OUTSYM_FAILED on any failure, or
// whatever other result the back-end hook gave, in which case nothing is buffered and no count
// changes.
int elf_link_output_symbol(elf_final_link_state* state, const char* name, elf_isym* symbol, quib_section* section,
                           elf_link_sym* entry) {
  quib* output = state->output;
  elf_link_table* table = elf_link_table_of(state->link);
  quib_assert(elf_data(output)->symtab_index != 0);
  const elf_backend_hooks* bed = elf_backend_of(output);
  if (bed->output_symbol_hook) {
    int r = bed->output_symbol_hook(state->link, name, symbol, section, entry);
    if (r != ELF_OUTSYM_WRITTEN) return r;
  }
  elf_file_data* d = elf_data(output);
  // The OS/ABI feature flags record that the output holds IFUNC or unique-binding symbols.
  if (elf_st_type(symbol->st_info) == STT_GNU_IFUNC) d->osabi_feature_uses |= ELF_OSABI_USES_IFUNC;
  if (elf_st_bind(symbol->st_info) == STB_GNU_UNIQUE) d->osabi_feature_uses |= ELF_OSABI_USES_UNIQUE;

  // An empty or null name gets the NO_NAME marker rather than a .strtab entry.
  if (!name || !*name) {
    symbol->st_name = NO_NAME;
  } else {
    // Only a versioned symbol defined by a dynamic object has its double '@' collapsed.
    if (entry && entry->version_state == ELF_VERSION_VERSIONED && entry->dyn_def) {
      name = single_version_name(output, name);
      if (!name) return ELF_OUTSYM_FAILED;
    } else if (!entry && state->local_names && elf_st_bind(symbol->st_info) == STB_LOCAL &&
               elf_st_type(symbol->st_info) != STT_FILE && elf_st_type(symbol->st_info) != STT_SECTION) {
      name = unique_local_name(state, name);
      if (!name) return ELF_OUTSYM_FAILED;
    }
    // A global's name comes with its hashes from the link table.
    int64_t index = entry && name == entry->string
                        ? elf_strtab_add_hashed(state->strtab, name, entry->hash, entry->check)
                        : elf_strtab_add(state->strtab, name, false);
    // st_name holds the .strtab index, not yet its offset; the flush converts it.
    if (index == -1) return ELF_OUTSYM_FAILED;
    symbol->st_name = static_cast<uint32_t>(index);
  }

  // The symbol goes into the buffer in its file form at once, while its
  // fields are at hand; only the name waits for .strtab's layout.
  const elf_class_table* ct = bed->class_table;
  if (!table) return quib_link_table_missing(), ELF_OUTSYM_FAILED;
  // The buffer count and the output's symbol count must move in step, because each buffered
  // entry's position is its symbol index.
  if (table->output_symbol_count != output->symbol_count) {
    quib_assert(false);
    return ELF_OUTSYM_FAILED;
  }
  if (!grow_buffer(state, table, ct->sym_size)) return ELF_OUTSYM_FAILED;
  uint64_t at = table->output_symbol_count;
  uint8_t* shndx = nullptr;
  // Four bytes per entry, sized to cover the new one: at 5, the vector grows to 24 bytes and the
  // slot is bytes 20–23.
  if (state->symshndx_wanted) {
    state->symshndx.resize((at + 1) * 4);
    shndx = state->symshndx.data() + at * 4;
  }
  ct->symbol_out(output, symbol, elf_output_symbol_bytes(table) + at * ct->sym_size, shndx);
  // Both counters rise together, which keeps the check above true for the next call.
  table->output_symbol_count++;
  output->symbol_count++;
  return ELF_OUTSYM_WRITTEN;
}

int elf_link_output_symbol_callback(void* context, const char* name, elf_isym* symbol, quib_section* section,
                                    elf_link_sym* entry) {
  return elf_link_output_symbol(static_cast<elf_final_link_state*>(context), name, symbol, section, entry);
}

// Aborts unless the output is relocatable. The setting 1 forces STT_COMMON, 2 forces STT_OBJECT,
// and any other value keeps the given type.
uint32_t elf_link_convert_common_type(quib_link_context* link, uint32_t type) {
  if (!relocatable(link)) quib_abort("elf_link_convert_common_type");
  switch (link->common_symbol_type) {
    case 1:
      return STT_COMMON;  // "common"
    case 2:
      return STT_OBJECT;  // "nocommon"
    default:
      return type;
  }
}

// Only warms caches for a later elf_link_output_extsym call and never changes results. Either
// entry may be null, and an entry whose forced_local does not match the current pass is ignored.
void elf_link_output_extsym_ahead(const quib_hash_entry* far, const quib_hash_entry* near, void* data) {
  // Far: the name, its place in .strtab's lookup and a defined symbol's section
  // record; near: the input that holds the section (asked whether a plugin
  // claimed it).  Nothing for an entry the pass passes over (the forced-local
  // pass meets mostly those).
  const auto* walk = static_cast<const elf_extsym_walk*>(data);
  auto written = [walk](const quib_hash_entry* entry) {
    return static_cast<const elf_link_sym*>(entry)->forced_local == walk->local_pass;
  };
  if (far && written(far)) {
    const auto* e = static_cast<const quib_link_sym*>(far);
    // The name's length is read a vector at a time, past the name's end into
    // the line after it when the name starts near its line's end.
    __builtin_prefetch(e->string);
    // Covers the second cache line when the name crosses a line boundary.
    __builtin_prefetch(e->string + 31);
    elf_strtab_prefetch(walk->state->strtab, e->hash, e->check);
    if (e->state == QUIB_LINK_DEFINED || e->state == QUIB_LINK_DEFWEAK) {
      __builtin_prefetch(&e->section->output_section);
      __builtin_prefetch(&e->section->owner);
    }
  }
  if (near && written(near)) {
    const auto* e = static_cast<const quib_link_sym*>(near);
    // The owner record and the next 64 bytes are fetched, since the plugin test reads the owner.
    if ((e->state == QUIB_LINK_DEFINED || e->state == QUIB_LINK_DEFWEAK) && e->section->owner) {
      __builtin_prefetch(e->section->owner);
      __builtin_prefetch(reinterpret_cast<const char*>(e->section->owner) + 64);
    }
  }
}

// Walk callback for one link-table entry. Returning true continues the walk; each error path first
// calls fail, so walk->failed is set.
bool elf_link_output_extsym(quib_link_sym* base, void* data) {
  auto* walk = static_cast<elf_extsym_walk*>(data);
  elf_final_link_state* state = walk->state;
  quib_link_context* link = state->link;
  quib* output = state->output;
  const elf_backend_hooks* bed = elf_backend_of(output);
  elf_link_table* table = elf_link_table_of(link);
  auto* e = static_cast<elf_link_sym*>(base);

  // A warning entry stands for its target. A target still in the new state has nothing to write.
  if (e->state == QUIB_LINK_WARNING) {
    e = static_cast<elf_link_sym*>(e->link_target);
    if (e->state == QUIB_LINK_NEW) return true;
  }
  // Each pass writes only the entries whose forced_local matches it.
  if (walk->local_pass ? !e->forced_local : e->forced_local) return true;

  if (undefined(e)) {
    // An undefined symbol strongly referenced by a shared library is reported when no regular
    // object refers to it (or sections are collected), the policy is not ignore, and no versioned
    // definition answers it. It is an error only under the report policy without warnings mode.
    if (!elf_backend_skip_undefined_check(bed, e) && e->dyn_ref_strong && (!e->obj_ref || link->gc_sections) &&
        link->unresolved_in_shared_libs != UNRESOLVED_IGNORE && !elf_link_check_versioned_symbol(link, bed, e)) {
      bool is_error = link->unresolved_in_shared_libs == UNRESOLVED_REPORT && !link->unresolved_as_warnings;
      quib_link_undefined_reference(link, e->string, e->obj_ref ? nullptr : e->ref_file, nullptr, 0, is_error);
    }
    // A symbol already marked discarded never gets a .symtab entry.
    if (e->symtab_index == ELF_SYMTAB_DISCARDED) return true;
  }

  // In an executable, a forced-local symbol defined in a regular object but strongly referenced by
  // a DSO is an error. The message names the defining input, or the output for an absolute or
  // undefined definition.
  if (quib_link_executable(link) && e->forced_local && e->dyn_ref && e->obj_def && !e->defined_in_dynamic &&
      e->dyn_ref_strong && !elf_link_check_versioned_symbol(link, bed, e)) {
    elf_link_sym* def = follow(e);
    quib* owner = output;
    if (quib_link_sym_defined(def) && !quib_is_abs_section(def->section)) owner = def->section->owner;
    const char* format = visibility_word(e->st_other, "%pB: internal symbol `%s' in %pB is referenced by DSO",
                                         "%pB: hidden symbol `%s' in %pB is referenced by DSO",
                                         "%pB: local symbol `%s' in %pB is referenced by DSO");
    fail(walk);
    return _quib_fail(QUIB_ERR_BAD_VALUE, format, output, e->string, owner);
  }

  bool strip;
  // The first matching case decides. A needed entry is always kept; an entry seen only by dynamic
  // objects, or still new, is stripped; then the strip settings, discarded sections and
  // plugin-claimed inputs are tested.
  if (e->symtab_index == ELF_SYMTAB_NEEDED)
    strip = false;
  else if ((e->dyn_ref || e->dyn_def || e->state == QUIB_LINK_NEW) && !e->obj_def && !e->obj_ref)
    strip = true;
  else if (link->strip == QUIB_STRIP_ALL)
    strip = true;
  else if (link->strip == QUIB_STRIP_SOME && !in_keep_list(link, e->string))
    strip = true;
  else if (quib_link_sym_defined(e) &&
           ((link->strip_discarded && discarded_section(e->section)) ||
            (!(e->section->flags & QUIB_SEC_LINKER_CREATED) && plugin_claimed(e->section->owner))))
    strip = true;
  else if (undefined(e) && plugin_claimed(e->ref_file))
    strip = true;
  else
    strip = false;

  // A stripped symbol still goes on if it has a .dynsym index, is an IFUNC or is forced-local,
  // because its dynamic record must still be made; the .symtab write is skipped later.
  if (strip && e->dynsym_index == -1 && e->elf_type != STT_GNU_IFUNC && !e->forced_local) return true;

  elf_isym sym{};
  sym.st_size = e->sym_size;
  sym.st_other = e->st_other;
  quib_section* input_sec = nullptr;
  switch (e->state) {
    case QUIB_LINK_UNDEFINED:
    case QUIB_LINK_UNDEFWEAK:
      input_sec = quib_und_section;
      sym.st_shndx = SHN_UNDEF;
      break;
    case QUIB_LINK_DEFINED:
    case QUIB_LINK_DEFWEAK: {
      input_sec = e->section;
      if (input_sec->output_section) {
        sym.st_shndx = elf_shndx_of_section(output, input_sec->output_section);
        if (sym.st_shndx == SHN_BAD) {
          fail(walk);
          return _quib_fail(QUIB_ERR_NONREPRESENTABLE_SECTION,
                            "%pB: could not find output section %pA for input section %pA", output,
                            input_sec->output_section, input_sec);
        }
        // For example, value 0x10, output_offset 0x100 and vma 0x4000 give 0x4110. A TLS symbol
        // with the TLS segment at 0x4000 gets 0x110, and a relocatable link keeps 0x110 as
        // section-relative.
        sym.st_value = e->value + input_sec->output_offset;
        if (!relocatable(link)) {
          sym.st_value += input_sec->output_section->vma;
          if (e->elf_type == STT_TLS && table->tls_section) sym.st_value -= table->tls_section->vma;
        }
      } else {
        // A defined symbol whose section has no output section is allowed only for an ownerless or
        // dynamic input, and it is written as undefined.
        quib_assert(!input_sec->owner || (input_sec->owner->flags & QUIB_F_DYNAMIC));
        sym.st_shndx = SHN_UNDEF;
        input_sec = quib_und_section;
      }
      break;
    }
    case QUIB_LINK_COMMON:
      input_sec = e->common_info->section;
      sym.st_shndx = elf_backend_common_section_index(bed, input_sec);
      // A common symbol's value carries its alignment: power 3 gives 8.
      sym.st_value = uint64_t{1} << e->common_info->alignment_power;
      break;
    case QUIB_LINK_INDIRECT:
      return true;
    default:
      quib_abort("elf_link_output_extsym");
  }

  uint8_t type = e->elf_type;
  // A defined object keeps a common type only if the back end calls its record a common
  // definition; otherwise it becomes STT_OBJECT.
  if (type == STT_OBJECT || type == STT_COMMON) {
    if (e->state == QUIB_LINK_COMMON) {
      type = static_cast<uint8_t>(elf_link_convert_common_type(link, type));
    } else if (quib_link_sym_defined(e)) {
      bool common_def = elf_backend_common_definition(bed, &sym);
      type = common_def ? static_cast<uint8_t>(elf_link_convert_common_type(link, type)) : uint8_t{STT_OBJECT};
    }
  }

  uint8_t bind;
  if (e->forced_local) {
    bind = STB_LOCAL;
    // A forced-local symbol loses its visibility bits, the low two of st_other.
    sym.st_other &= static_cast<uint8_t>(~3u);
  } else if (e->unique_global && e->obj_def) {
    bind = STB_GNU_UNIQUE;
  } else if (e->state == QUIB_LINK_UNDEFWEAK || e->state == QUIB_LINK_DEFWEAK) {
    bind = STB_WEAK;
  } else {
    bind = STB_GLOBAL;
  }
  sym.st_info = elf_st_info(bind, type);
  sym.target_mark = e->target_byte;

  // The record of a symbol the dynamic linker sees, as the back end decided
  // it; its PLT entry and GOT slot are the PLT's and the GOT's to write.
  if ((e->elf_type == STT_GNU_IFUNC && e->obj_def && !relocatable(link)) ||
      (table->dynamic_sections_created && (e->dynsym_index != -1 || e->forced_local) &&
       (!e->forced_local || (quib_link_pic(link) &&
                             !(e->state == QUIB_LINK_UNDEFWEAK && elf_st_visibility(e->st_other) != STV_DEFAULT))))) {
    // The back end may change sym here. The record is made for a defined IFUNC in a final link, or
    // when dynamic sections exist and the symbol is dynamic or forced-local. A forced-local one
    // qualifies only when PIC and not undefined weak with non-default visibility.
    if (!elf_backend_dynamic_symbol_record(bed, link, e, &sym)) return fail(walk);
  }

  // An undefined symbol that regular objects refer to takes its binding from whether any such
  // reference is strong, and an undefined IFUNC is written as a function.
  if (sym.st_shndx == SHN_UNDEF && e->obj_ref && (bind == STB_GLOBAL || bind == STB_WEAK)) {
    if (elf_st_type(sym.st_info) == STT_GNU_IFUNC) type = STT_FUNC;
    bind = e->obj_ref_strong ? STB_GLOBAL : STB_WEAK;
    sym.st_info = elf_st_info(bind, type);
  }
  // Size zero for an undefined symbol defined only in a dynamic object.
  if (sym.st_shndx == SHN_UNDEF && e->dyn_def && !e->obj_def) sym.st_size = 0;

  // In a final link, an undefined non-weak symbol with non-default visibility that no regular
  // object defines is an error.
  if (!relocatable(link) && elf_st_visibility(sym.st_other) != STV_DEFAULT && bind != STB_WEAK && undefined(e) &&
      !e->obj_def) {
    const char* format;
    switch (elf_st_visibility(sym.st_other)) {
      case STV_PROTECTED:
        format = "%pB: protected symbol `%s' isn't defined";
        break;
      case STV_INTERNAL:
        format = "%pB: internal symbol `%s' isn't defined";
        break;
      default:
        format = "%pB: hidden symbol `%s' isn't defined";
        break;
    }
    fail(walk);
    return _quib_fail(QUIB_ERR_BAD_VALUE, format, output, e->string);
  }

  quib_section* dynsym = table->sections.dynsym;
  if (e->dynsym_index != -1 && table->dynamic_sections_created && dynsym && dynsym->output_section &&
      !quib_is_abs_section(dynsym->output_section)) {
    // The entry gets the record the back end finished, and only when .dynsym has a real output
    // section.
    if (!elf_link_finish_dynsym_entry(output, link, e, sym)) return fail(walk);
  } else if (input_sec == quib_und_section && e->symtab_index != ELF_SYMTAB_NEEDED &&
             !(e->gc_mark && bind == STB_GLOBAL) && !relocatable(link)) {
    // An undefined symbol that no .dynsym entry stands for and no relocation
    // needs is left out of a final link's .symtab too.
    return true;
  }

  // The dynamic work is done at this point, so a stripped or excluded symbol leaves only .symtab
  // out.
  if (strip || (input_sec->flags & QUIB_SEC_EXCLUDE)) return true;

  // Before the first forced-local symbol, if file symbols were written, one nameless STT_FILE
  // absolute entry separates them. file_sym_done limits it to one.
  if (walk->local_pass && !walk->file_sym_done && state->filesym_count != 0) {
    elf_isym file_sym{};
    file_sym.st_info = elf_st_info(STB_LOCAL, STT_FILE);
    file_sym.st_shndx = SHN_ABS;
    if (elf_link_output_symbol(state, nullptr, &file_sym, quib_abs_section, nullptr) != ELF_OUTSYM_WRITTEN)
      return fail(walk);
    walk->file_sym_done = true;
  }

  int r = elf_link_output_symbol(state, e->string, &sym, input_sec, e);
  if (r == ELF_OUTSYM_FAILED) return fail(walk);
  // The entry's index is the last written position. If the hook kept out a symbol that a
  // relocation needs, the link aborts.
  if (r == ELF_OUTSYM_WRITTEN)
    e->symtab_index = static_cast<int32_t>(output->symbol_count - 1);
  else if (e->symtab_index == ELF_SYMTAB_NEEDED)
    quib_abort("elf_link_output_extsym");
  return true;
}

// Returns false on a count mismatch or write failure. The buffer is freed and reset in every case,
// so symbols can be buffered again afterwards.
bool elf_link_flush_output_symbols(elf_final_link_state* state) {
  quib* output = state->output;
  elf_link_table* table = elf_link_table_of(state->link);
  elf_file_data* d = elf_data(output);
  if (!table) return quib_link_table_missing();
  uint8_t* bytes = elf_output_symbol_bytes(table);
  uint64_t count = table->output_symbol_count;
  bool ok = true;
  // With nothing written there is nothing to append, but the buffer state is still reset below.
  if (output->symbol_count != 0) {
    quib_assert(d->symtab_index != 0);
    const elf_class_table* ct = elf_backend_of(output)->class_table;
    const quib_link_client_ops* client = quib_link_client(state->link);
    bool ctf = client && client->ctf_add_symbol;
    // Every buffered entry must match a written symbol and, when section-index extensions are
    // wanted, own exactly four bytes of them.
    if (count != output->symbol_count || (state->symshndx_wanted && state->symshndx.size() != count * 4)) {
      quib_assert(false);
      ok = false;
    }
    // Each entry's name field (the first word in every class's form) gets
    // its offset in .strtab.
    for (uint64_t i = 0; ok && i < count; i++) {
      uint8_t* entry = bytes + i * ct->sym_size;
      auto name = static_cast<uint32_t>(output->target->data_get_u32(entry));
      // NO_NAME becomes 0. Any other value is a .strtab index and becomes that string's final
      // offset.
      name = name == NO_NAME ? 0 : static_cast<uint32_t>(elf_strtab_offset(state->strtab, name));
      output->target->data_put_32(name, entry);
      if (ctf) {
        elf_isym sym{};
        const uint8_t* shndx = state->symshndx.empty() ? nullptr : state->symshndx.data() + i * 4;
        // The CTF client gets each entry decoded back from file form, with its symbol index.
        if (ct->symbol_in(output, entry, shndx, &sym))
          quib_link_ctf_add_symbol(state->link, static_cast<int32_t>(i), &sym);
      }
    }
    uint64_t size = uint64_t{output->symbol_count} * ct->sym_size;
    if (ok) {
      // The buffer is appended after whatever .symtab already holds, and the header size grows
      // only if the write succeeds.
      uint64_t pos = d->symtab_hdr.sh_offset + d->symtab_hdr.sh_size;
      ok = quib_io_seek(output, static_cast<int64_t>(pos), SEEK_SET) == 0 &&
           quib_io_write(bytes, size, output) == static_cast<int64_t>(size);
      if (ok) d->symtab_hdr.sh_size += size;
    }
  }
  free(bytes);
  table->output_symbol_buffer = nullptr;
  table->output_symbol_count = 0;
  state->symbuf_capacity = 0;
  return ok;
}
