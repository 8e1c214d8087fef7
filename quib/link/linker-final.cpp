// The generic final link: the output symbol table from the inputs' symbols and
// the link hash table under the strip and discard settings, exact sizing of the
// output relocation arrays, and the link orders (copy a section, fill, emit a
// relocation) that make up each output section.  Also the process-wide table
// of link-once section names and the rules for duplicate link-once sections.
#include <cstdlib>
#include <cstring>

#include "quib/core/arch.h"
#include "quib/core/quib.h"
#include "quib/core/reloc.h"
#include "quib/core/section.h"
#include "quib/core/symbol.h"
#include "quib/link/linker-internal.h"
#include "quib/link/linker.h"
#include "quib/link/merge.h"

namespace {

// Symbol flags that make entry_of look a symbol up by name in any section, not only in the
// undefined, common or indirect sections.
constexpr uint32_t link_flags =
    QUIB_SYM_GLOBAL | QUIB_SYM_WEAK | QUIB_SYM_CONSTRUCTOR | QUIB_SYM_WARNING | QUIB_SYM_INDIRECT;
// Any one of these flags makes should_output treat a symbol as global, so that only its owning
// input may write it in place.
constexpr uint32_t global_flags = QUIB_SYM_GLOBAL | QUIB_SYM_WEAK | QUIB_SYM_UNIQUE;
// Starting capacity of the output symbol array, which _quib_generic_add_output_symbol doubles as
// needed: 124, then 248, then 496.
constexpr uint32_t first_symbol_allocation = 124;

// False when there is no keep table or no name; the lookup neither creates nor copies an entry.
bool in_keep_table(quib_link_context* link, const char* name) {
  return link->keep_table && name && quib_hash_table_lookup(link->keep_table, name, false, false);
}

// The entry a symbol of an input stands for (Part of the output symbols walk
// and of the copy of a section outside the generic final link).
quib_link_sym* entry_of(quib* input, quib_link_context* link, quib_symbol* symbol) {
  // A symbol with any link flag uses the entry cached in udata.p if there is one. A constructor
  // without a cached entry has none. Otherwise undefined names go through the wrapped lookup and
  // all other names through the plain lookup. Without link flags, only undefined, common and
  // indirect symbols have an entry; every other symbol gets null.
  quib_section* section = symbol->section;
  auto* known = static_cast<quib_link_sym*>(symbol->udata.p);
  if (symbol->flags & link_flags) {
    if (known) return known;
    if (symbol->flags & QUIB_SYM_CONSTRUCTOR) return nullptr;
    if (quib_is_und_section(section))
      return quib_wrapped_link_table_lookup(input, link, symbol->name, false, false, true);
    return quib_link_table_lookup(link->link_table, symbol->name, false, false, true);
  }
  if (quib_is_und_section(section))
    return known ? known : quib_wrapped_link_table_lookup(input, link, symbol->name, false, false, true);
  if ((section->flags & QUIB_SEC_COMMON) || quib_is_ind_section(section))
    return known ? known : quib_link_table_lookup(link->link_table, symbol->name, false, false, true);
  return nullptr;
}

// The entry at the end of a chain of aliases (the entry itself when it is none).
quib_link_sym* final_target(quib_link_sym* entry) {
  quib_link_sym* target = entry;
  // Follows link_target only through indirect and warning states, and stops where a link has no
  // target. For example, A indirect to B, B warning to C, C defined, gives C.
  while ((target->state == QUIB_LINK_INDIRECT || target->state == QUIB_LINK_WARNING) && target->link_target)
    target = target->link_target;
  return target;
}

// A weak definition only adds WEAK and leaves GLOBAL as it was. A strong one sets GLOBAL and
// clears WEAK. Both clear CONSTRUCTOR and copy the entry's value and section.
void set_defined(quib_symbol* symbol, quib_link_sym* entry, bool weak) {
  if (weak) {
    symbol->flags |= QUIB_SYM_WEAK;
  } else {
    symbol->flags |= QUIB_SYM_GLOBAL;
    symbol->flags &= ~QUIB_SYM_WEAK;
  }
  symbol->flags &= ~QUIB_SYM_CONSTRUCTOR;
  symbol->value = entry->value;
  symbol->section = entry->section;
}

// The entry's final state on an input symbol that is about to be output.
void apply_entry(quib_symbol* symbol, quib_link_sym* entry) {
  // An undefined entry leaves the symbol as it is. New and warning entries fall to the default and
  // abort.
  switch (entry->state) {
    case QUIB_LINK_UNDEFINED:
      break;
    case QUIB_LINK_UNDEFWEAK:
      symbol->flags |= QUIB_SYM_WEAK;
      break;
    case QUIB_LINK_DEFINED:
      set_defined(symbol, entry, false);
      break;
    case QUIB_LINK_DEFWEAK:
      set_defined(symbol, entry, true);
      break;
    case QUIB_LINK_COMMON:
      symbol->flags |= QUIB_SYM_GLOBAL;
      // For a common entry the value carries the common size, not an address.
      symbol->value = entry->size;
      if (!(symbol->section->flags & QUIB_SEC_COMMON)) {
        // A symbol with a common entry must come from a common section or the undefined section;
        // an undefined one is moved to the common section.
        quib_assert(quib_is_und_section(symbol->section));
        symbol->section = quib_com_section;
      }
      break;
    case QUIB_LINK_INDIRECT: {
      // The alias takes its target's definition; a target that is not defined
      // (its fields hold no section) is copied by its own state instead.
      quib_link_sym* target = final_target(entry);
      // Either defined state of the target is applied as a strong definition, since weak is passed
      // as false.
      if (target->state == QUIB_LINK_DEFINED || target->state == QUIB_LINK_DEFWEAK)
        set_defined(symbol, target, false);
      else
        set_symbol_from_hash(symbol, target);
      break;
    }
    default:
      quib_abort("_quib_generic_link_output_symbols");
  }
}

// The global rule: globals are written by the input that owns them in place,
// all others from the link table.
bool global_output(quib* input, const quib_symbol* symbol) {
  // Any global this rejects is left for the link-table walk, which writes every entry that is not
  // yet marked written.
  return symbol->owner == input && (symbol->flags & QUIB_SYM_OUTPUT_IN_PLACE);
}

bool local_output(quib* input, quib_link_context* link, const quib_symbol* symbol) {
  // Other discard values drop only local labels of merge sections, and only when the output is not
  // relocatable.
  switch (link->discard) {
    case QUIB_DISCARD_NONE:
      return true;
    case QUIB_DISCARD_ALL:
      return false;
    case QUIB_DISCARD_LOCAL_LABELS:
      return !quib_symbol_is_local_label(input, symbol);
    default:
      return link->output_kind == QUIB_OUTPUT_RELOCATABLE || !(symbol->section->flags & QUIB_SEC_MERGE) ||
             !quib_symbol_is_local_label(input, symbol);
  }
}

// The tests run in order. KEEP wins over every strip setting. STRIP_ALL drops the rest. STRIP_SOME
// drops any name missing from the keep table. Globals then defer to global_output. Locals are
// judged by section, debugging flag and discard setting.
bool should_output(quib* input, quib_link_context* link, const quib_symbol* symbol) {
  uint32_t flags = symbol->flags;
  bool global = flags & global_flags;
  if (flags & QUIB_SYM_KEEP) return global ? global_output(input, symbol) : true;
  if (link->strip == QUIB_STRIP_ALL) return false;
  if (link->strip == QUIB_STRIP_SOME) {
    if (!in_keep_table(link, symbol->name)) return false;
    if (global) return global_output(input, symbol);
  }
  if (global) return global_output(input, symbol);
  quib_section* section = symbol->section;
  // Symbols in the indirect section are never written from the inputs.
  if (quib_is_ind_section(section)) return false;
  // Debugging symbols survive only when nothing is stripped.
  if (flags & QUIB_SYM_DEBUGGING) return link->strip == QUIB_STRIP_NONE;
  // Undefined and common non-globals reaching this point have no output form of their own and are
  // dropped.
  if (quib_is_und_section(section) || (section->flags & QUIB_SEC_COMMON)) return false;
  if (!(flags & QUIB_SYM_LOCAL)) {
    // STRIP_ALL has already returned false above, so a constructor is always kept here.
    if (flags & QUIB_SYM_CONSTRUCTOR) return link->strip != QUIB_STRIP_ALL;
    // A flag-less symbol from a plugin dummy input is dropped; any other symbol that is neither
    // local nor global aborts.
    if (flags == 0 && section->owner && (section->owner->flags & QUIB_F_PLUGIN_DUMMY)) return false;
    quib_abort("_quib_generic_link_output_symbols");
  }
  if (flags & QUIB_SYM_WARNING) return false;
  return local_output(input, link, symbol);
}

// Link-table walk callback that always returns true, so the walk continues. It rewrites both the
// section and the value of a defined entry whose section has a merge record, placing it at its
// merged position.
bool move_to_merged_entry(quib_link_sym* entry, void* data) {
  if (entry->state != QUIB_LINK_DEFINED && entry->state != QUIB_LINK_DEFWEAK) return true;
  if (auto* record = _quib_merge_record_of(entry->section))
    entry->value = _quib_merged_section_offset(static_cast<quib*>(data), &entry->section, record, entry->value);
  return true;
}

// The input's symbols get the final state of their entries, for a copy made
// outside the generic final link.
bool settle_input_symbols(quib* input, quib_link_context* link) {
  // Reads the input's symbols first, because entry_of needs them. It then copies each entry's
  // state with set_symbol_from_hash, without the output-symbol replacement done by
  // _quib_generic_link_output_symbols.
  if (!_quib_generic_link_read_symbols(input)) return false;
  for (uint32_t i = 0; i < input->symbol_count; i++) {
    quib_symbol* symbol = input->symbols[i];
    if (!symbol || !symbol->section) continue;
    quib_link_sym* entry = entry_of(input, link, symbol);
    if (entry) set_symbol_from_hash(symbol, entry);
  }
  return true;
}

// Bytes for a fill order: the pattern repeated over size bytes, or the
// architecture's fill.  *made tells whether the caller must free them.
const uint8_t* fill_bytes(quib* output, quib_link_context* link, quib_section* section, const quib_link_order* order,
                          bool* made) {
  uint64_t size = order->size;
  uint32_t n = order->fill.fill_size;
  *made = false;
  // A fill size of zero uses the architecture's fill if it has one, otherwise zeroed bytes, and
  // code sections may get a different fill. The result is freshly made, so *made is set whenever
  // it is non-null.
  if (n == 0) {
    const quib_arch* arch = quib_file_arch_info(output);
    uint8_t* bytes = arch && arch->fill ? arch->fill(size, link->output_big_endian, section->flags & QUIB_SEC_CODE)
                                        : quib_arch_fill_zeroed(size, link->output_big_endian, false);
    *made = bytes != nullptr;
    return bytes;
  }
  // A pattern at least as long as the fill is returned as it is, and the caller writes only its
  // first size bytes.
  if (n >= size) return order->fill.fill_bytes;
  auto* bytes = static_cast<uint8_t*>(quib_heap_alloc(size));
  if (!bytes) return nullptr;
  *made = true;
  if (n == 1) {
    memset(bytes, order->fill.fill_bytes[0], size);
    return bytes;
  }
  uint64_t at = 0;
  // Whole copies of the pattern, then a partial tail. For example, a 3-byte pattern over 8 bytes
  // copies at 0 and 3, then 2 bytes at 6.
  for (; size - at >= n; at += n) memcpy(bytes + at, order->fill.fill_bytes, n);
  memcpy(bytes + at, order->fill.fill_bytes, size - at);
  return bytes;
}

// The number of relocations an input section brings, read from it; -1 on failure.
int64_t input_reloc_count(quib_section* input_section) {
  quib* input = input_section->owner;
  // The bound is used as the byte size of the scratch pointer array for the read.
  int64_t space = quib_section_reloc_bound(input, input_section);
  if (space < 0) return -1;
  if (space == 0) return 0;
  auto* relocs = static_cast<quib_reloc**>(quib_heap_alloc(static_cast<uint64_t>(space)));
  if (!relocs) return -1;
  // Relocations are read only to learn their count. The scratch array is freed afterwards, and the
  // count must equal the section's reloc_count.
  int64_t count = quib_section_relocs_read(input, input_section, relocs, input->symbols);
  free(relocs);
  if (count < 0) return -1;
  quib_assert(static_cast<uint64_t>(count) == input_section->reloc_count);
  return count;
}

// For each output section, counts one slot per relocation order plus the relocations each copied
// input section brings. That total sizes out_relocs before any order runs.
bool size_output_relocs(quib* output) {
  for (quib_section* out = output->first_section; out; out = out->next) {
    uint64_t total = 0;
    for (quib_link_order* o = quib_section_extra_of(out).map_head; o; o = o->next) {
      if (o->kind == QUIB_LINK_ORDER_SECTION_RELOC || o->kind == QUIB_LINK_ORDER_SYMBOL_RELOC) {
        total++;
      } else if (o->kind == QUIB_LINK_ORDER_SECTION) {
        int64_t n = input_reloc_count(o->input_section);
        if (n < 0) return false;
        total += static_cast<uint64_t>(n);
      }
    }
    // A section with no relocations gets no array; in a relocatable link,
    // _quib_generic_reloc_link_order would abort on such a section.
    if (total == 0) continue;
    // The total must fit a 32-bit count.
    if (total > UINT32_MAX) {
      quib_set_error(QUIB_ERR_FILE_TOO_BIG);
      return false;
    }
    quib_section_extra_for(out)->out_relocs =
        static_cast<quib_reloc**>(quib_pool_alloc(output, total * sizeof(quib_reloc*)));
    if (!quib_section_extra_of(out).out_relocs) return false;
    out->flags |= QUIB_SEC_RELOC;
    // reloc_count restarts at zero and then serves as the fill index into out_relocs, as
    // _quib_generic_reloc_link_order uses it.
    out->reloc_count = 0;
  }
  return true;
}

// ---- the link-once table ----

constexpr uint32_t already_linked_buckets = 42;

void discard_duplicate(quib_section* section, quib_section* kept) {
  // The duplicate records the copy that was kept, and its output section becomes the absolute
  // section.
  quib_section_set_extra(section, &quib_section_extra::kept_section, kept);
  section->output_section = quib_abs_section;
}

void duplicate_message(quib_link_context* link, const char* format, quib* file, quib_section* section) {
  quib_link_error_message(link, format, file, section);
}

bool plugin_dummy(const quib_section* s) { return s->owner && (s->owner->flags & QUIB_F_PLUGIN_DUMMY); }

// Same size and bytes; reports what cannot be read.
void compare_contents(quib_section* section, quib_section* kept, quib_link_context* link) {
  // Each side that cannot be read is reported separately. The kept copy is read only when it has
  // contents. The comparison covers section->size bytes, which the caller has already found equal
  // to the kept size. Both buffers are freed on every path.
  constexpr const char* unreadable = "%pB: could not read contents of section `%pA'\n";
  uint8_t* mine = nullptr;
  uint8_t* theirs = nullptr;
  bool mine_read = quib_section_malloc_contents(section->owner, section, &mine);
  if (!mine_read) duplicate_message(link, unreadable, section->owner, section);
  bool theirs_read = (kept->flags & QUIB_SEC_HAS_CONTENTS) && quib_section_malloc_contents(kept->owner, kept, &theirs);
  if (!theirs_read) duplicate_message(link, unreadable, kept->owner, kept);
  if (mine_read && theirs_read && memcmp(mine, theirs, section->size) != 0)
    duplicate_message(link, "%pB: duplicate section `%pA' has different contents\n", section->owner, section);
  free(mine);
  free(theirs);
}

}  // namespace

// ---- link orders ----

quib_link_order* quib_new_link_order(quib* output, quib_section* section) {
  // Zeroed from the output's pool, so it lives as long as the output. Its kind stays NONE until
  // the caller sets it.
  auto* order = static_cast<quib_link_order*>(quib_pool_zalloc(output, sizeof(quib_link_order)));
  if (!order) return nullptr;
  order->kind = QUIB_LINK_ORDER_NONE;
  // Appending at map_tail keeps orders in creation order, which is the order the final link
  // performs them.
  if (quib_section_extra_of(section).map_tail)
    quib_section_extra_of(section).map_tail->next = order;
  else
    quib_section_extra_for(section)->map_head = order;
  quib_section_extra_for(section)->map_tail = order;
  return order;
}

uint32_t _quib_count_reloc_link_orders(const quib_link_order* first) {
  // Counts only section-relocation and symbol-relocation orders.
  uint32_t n = 0;
  for (const quib_link_order* o = first; o; o = o->next)
    if (o->kind == QUIB_LINK_ORDER_SECTION_RELOC || o->kind == QUIB_LINK_ORDER_SYMBOL_RELOC) n++;
  return n;
}

uint8_t* quib_relocated_section_contents(quib* output, quib_link_context* link, quib_link_order* order, uint8_t* buffer,
                                         bool relocatable, quib_symbol** symbols) {
  quib* owner = output;
  // A section copy is relocated by its input's target; every other order, or an order without an
  // owning input, uses the output's target.
  if (order->kind == QUIB_LINK_ORDER_SECTION && order->input_section && order->input_section->owner)
    owner = order->input_section->owner;
  return owner->target->relocated_section_contents(output, link, order, buffer, relocatable, symbols);
}

// ---- the final link ----

namespace {

// The symbol array grows on the heap while the link builds it; the output's
// pool then keeps it, so that it lives exactly as long as the output.
bool keep_output_symbols(quib* output, bool built) {
  // The heap array is detached and freed on every path. Only after a successful build is it copied
  // into the pool, including one slot past symbol_count for the null terminator; for 3 symbols, 4
  // pointers are copied. After a failure, symbols is null and symbol_count is zero.
  quib_symbol** heap = output->symbols;
  output->symbols = nullptr;
  if (built && heap) {
    uint64_t bytes = (output->symbol_count + 1) * sizeof(quib_symbol*);
    auto* kept = static_cast<quib_symbol**>(quib_pool_alloc(output, bytes));
    if (kept) {
      memcpy(kept, heap, bytes);
      output->symbols = kept;
    }
    built = kept != nullptr;
  }
  free(heap);
  if (!built) output->symbol_count = 0;
  return built;
}

}  // namespace

bool _quib_generic_final_link(quib* output, quib_link_context* link) {
  // Starts from an empty symbol array and a capacity of zero, so the first add allocates
  // first_symbol_allocation slots.
  output->symbols = nullptr;
  output->symbol_count = 0;
  uint64_t allocated = 0;

  // A global defined in a merged section moves to its entry's merged place,
  // as in the ELF link; the inputs' symbols take it from their entries.
  if (_quib_generic_merge_groups(link) && link->link_table)
    quib_link_table_walk(link->link_table, move_to_merged_entry, output);

  // Marks every input section that some section-copy order uses.
  for (quib_section* out = output->first_section; out; out = out->next)
    for (quib_link_order* o = quib_section_extra_of(out).map_head; o; o = o->next)
      if (o->kind == QUIB_LINK_ORDER_SECTION) o->input_section->linker_mark = 1;

  // Inputs' symbols come first and mark their entries written. The walk then writes the globals
  // still unwritten. A final null add stores the terminator without counting it.
  auto build_symbols = [&] {
    for (quib* input = link->first_input; input; input = input->next_input)
      if (!_quib_generic_link_output_symbols(output, input, link, &allocated)) return false;
    quib_generic_write_data data{link, output, &allocated, false};
    if (link->link_table) quib_link_table_walk(link->link_table, _quib_generic_link_write_global_symbol, &data);
    return !data.failed && _quib_generic_add_output_symbol(output, &allocated, nullptr);
  };
  if (!keep_output_symbols(output, build_symbols())) return false;

  bool relocatable = link->output_kind == QUIB_OUTPUT_RELOCATABLE;
  // The relocation arrays must be sized before the orders run, since relocation orders and section
  // copies fill them.
  if (relocatable && !size_output_relocs(output)) return false;

  // Orders run section by section, in list order, and the first failure stops the link.
  for (quib_section* out = output->first_section; out; out = out->next) {
    for (quib_link_order* o = quib_section_extra_of(out).map_head; o; o = o->next) {
      bool ok;
      switch (o->kind) {
        case QUIB_LINK_ORDER_SECTION:
          // A merged section holds its group's entries, or nothing.
          if (auto* record = _quib_merge_record_of(o->input_section))
            ok = _quib_write_merged_section(output, o->input_section, record);
          else
            ok = _quib_default_indirect_link_order(output, link, out, o, true);
          break;
        case QUIB_LINK_ORDER_SECTION_RELOC:
        case QUIB_LINK_ORDER_SYMBOL_RELOC:
          ok = _quib_generic_reloc_link_order(output, link, out, o);
          break;
        default:
          ok = _quib_default_link_order(output, link, out, o);
          break;
      }
      if (!ok) return false;
    }
  }
  return true;
}

bool _quib_generic_link_output_symbols(quib* output, quib* input, quib_link_context* link, uint64_t* allocated) {
  // The input's symbols must be read before it is walked.
  if (!_quib_generic_link_read_symbols(input)) return false;

  // When an object-symbols section is set, each input gets one local file symbol named after the
  // input, in the first of its sections that goes to that section.
  if (quib_section* wanted = link->object_symbols_section) {
    for (quib_section* s = input->first_section; s; s = s->next) {
      if (s->output_section != wanted) continue;
      quib_symbol* file_symbol = input->target->new_symbol(input);
      if (!file_symbol) return false;
      file_symbol->name = input->name;
      file_symbol->value = 0;
      file_symbol->flags = QUIB_SYM_LOCAL | QUIB_SYM_FILE;
      file_symbol->section = s;
      if (!_quib_generic_add_output_symbol(output, allocated, file_symbol)) return false;
      break;
    }
  }

  // Shared output symbols are used only when the input has the output's target.
  bool same_format = input->target == output->target;
  for (uint32_t i = 0; i < input->symbol_count; i++) {
    quib_symbol* symbol = input->symbols[i];
    if (!symbol || !symbol->section) continue;
    quib_link_sym* entry = entry_of(input, link, symbol);
    if (entry) {
      // When the entry already has an output symbol, it replaces the input's symbol in this walk
      // and in the input's own array, so later references see the shared symbol.
      quib_symbol* stand_in = same_format ? _quib_generic_entry(entry)->output_symbol : nullptr;
      if (stand_in) {
        symbol = stand_in;
        input->symbols[i] = stand_in;
      }
      apply_entry(symbol, entry);
    }
    if (!should_output(input, link, symbol)) continue;
    // Symbols of sections whose output section was removed go with it.
    quib_section* out = symbol->section->output_section;
    // Absolute symbols stay even when their section points at a removed output section.
    if (!quib_is_abs_section(symbol->section) && out && !_quib_section_still_linked(output, out)) continue;
    // A local of a merged section is written at its merged place; the input
    // keeps its own symbol, which its relocations are made against.
    if (quib_merge_section_info* record = entry ? nullptr : _quib_merge_record_of(symbol->section)) {
      quib_symbol* moved = input->target->new_symbol(input);
      if (!moved) return false;
      *moved = *symbol;
      moved->value = _quib_merged_section_offset(output, &moved->section, record, symbol->value);
      symbol = moved;
    }
    if (!_quib_generic_add_output_symbol(output, allocated, symbol)) return false;
    // Marks the entry so the global walk skips it and symbol relocation orders may use it.
    if (entry) _quib_generic_entry(entry)->written = true;
  }
  return true;
}

bool _quib_generic_link_write_global_symbol(quib_link_sym* entry, void* data) {
  auto* d = static_cast<quib_generic_write_data*>(data);
  quib_generic_link_sym* g = _quib_generic_entry(entry);
  // The entry is marked written before the strip tests, so each entry is visited for output at
  // most once.
  if (g->written) return true;
  g->written = true;
  quib_link_context* link = d->link;
  if (link->strip == QUIB_STRIP_ALL) return true;
  if (link->strip == QUIB_STRIP_SOME && !in_keep_table(link, _quib_link_sym_name(entry))) return true;
  // An entry without an output symbol gets a new one from the output's target.
  quib_symbol* symbol = g->output_symbol;
  if (!symbol) {
    symbol = d->output->target->new_symbol(d->output);
    if (!symbol) {
      d->failed = true;
      return false;
    }
    symbol->name = _quib_link_sym_name(entry);
    symbol->flags = 0;
    // Relocations against the name find it through the entry.
    g->output_symbol = symbol;
  }
  // An alias is written with its target's state: on its own it would leave
  // the symbol without a section.
  set_symbol_from_hash(symbol, final_target(entry));
  // Whatever state was copied, the written symbol is always global.
  symbol->flags |= QUIB_SYM_GLOBAL;
  // A failure to add aborts instead of returning false.
  if (!_quib_generic_add_output_symbol(d->output, d->allocated, symbol))
    quib_abort("_quib_generic_link_write_global_symbol");
  return true;
}

bool _quib_generic_add_output_symbol(quib* output, uint64_t* allocated, quib_symbol* symbol) {
  // Capacity doubles once the count reaches it, so after 124 symbols the terminator forces growth
  // to 248. Growth past UINT32_MAX entries fails with a memory error.
  if (output->symbol_count >= *allocated) {
    uint64_t grown = *allocated == 0 ? first_symbol_allocation : *allocated * 2;
    if (grown > UINT32_MAX) {
      quib_set_error(QUIB_ERR_NO_MEMORY);
      return false;
    }
    auto* array = static_cast<quib_symbol**>(quib_heap_realloc(output->symbols, grown * sizeof(quib_symbol*)));
    if (!array) return false;
    output->symbols = array;
    *allocated = grown;
  }
  output->symbols[output->symbol_count] = symbol;
  // A null symbol is stored but not counted, which is how the terminator goes in.
  if (symbol) output->symbol_count++;
  return true;
}

void set_symbol_from_hash(quib_symbol* symbol, quib_link_sym* entry) {
  switch (entry->state) {
    case QUIB_LINK_NEW:
      // A new entry on a symbol that has a section requires it to be a constructor. A symbol
      // without a section becomes a constructor at absolute value zero.
      if (symbol->section) {
        quib_assert(symbol->flags & QUIB_SYM_CONSTRUCTOR);
      } else {
        symbol->flags |= QUIB_SYM_CONSTRUCTOR;
        symbol->section = quib_abs_section;
        symbol->value = 0;
      }
      break;
    case QUIB_LINK_UNDEFINED:
      symbol->section = quib_und_section;
      symbol->value = 0;
      break;
    case QUIB_LINK_UNDEFWEAK:
      symbol->section = quib_und_section;
      symbol->value = 0;
      symbol->flags |= QUIB_SYM_WEAK;
      break;
    case QUIB_LINK_DEFINED:
      symbol->section = entry->section;
      symbol->value = entry->value;
      break;
    case QUIB_LINK_DEFWEAK:
      symbol->section = entry->section;
      symbol->value = entry->value;
      symbol->flags |= QUIB_SYM_WEAK;
      break;
    case QUIB_LINK_COMMON:
      // The common size goes in value; a symbol with no section or an undefined one moves to the
      // common section.
      symbol->value = entry->size;
      if (!symbol->section || !(symbol->section->flags & QUIB_SEC_COMMON)) {
        quib_assert(!symbol->section || quib_is_und_section(symbol->section));
        symbol->section = quib_com_section;
      }
      break;
    // Alias and warning entries leave the symbol unchanged; callers resolve them first with
    // final_target.
    case QUIB_LINK_INDIRECT:
    case QUIB_LINK_WARNING:
      break;
    default:
      quib_abort("set_symbol_from_hash");
  }
}

bool _quib_default_indirect_link_order(quib* output, quib_link_context* link, quib_section* out, quib_link_order* order,
                                       bool generic) {
  // The output section must hold contents, and an empty input section writes nothing. The asserts
  // require the order to match the input's output section, offset and size.
  quib_assert(out->flags & QUIB_SEC_HAS_CONTENTS);
  quib_section* input_section = order->input_section;
  if (input_section->size == 0) return true;
  quib_assert(input_section->output_section == out);
  quib_assert(order->offset == input_section->output_offset);
  quib_assert(order->size == input_section->size);
  quib* input = input_section->owner;
  bool relocatable = link->output_kind == QUIB_OUTPUT_RELOCATABLE;

  // In a relocatable link, an input with relocations needs the array that size_output_relocs made;
  // without it the formats are reported as mismatched.
  if (relocatable && input_section->reloc_count != 0 && !quib_section_extra_of(out).out_relocs)
    return _quib_fail(QUIB_ERR_WRONG_FORMAT, "attempt to do relocatable link with %s input and %s output",
                      input->target->name, output->target->name);
  // Outside the generic final link, the input's symbols are settled here before relocation uses
  // them.
  if (!generic && !settle_input_symbols(input, link)) return false;

  uint32_t octets = quib_file_octets_per_byte(output, out);
  // An input group section that is not linker-made is written from the output section's own
  // contents, which must exist and be placed at offset zero.
  if ((out->flags & QUIB_SEC_GROUP) && !(out->flags & QUIB_SEC_LINKER_CREATED)) {
    if (!output->output_begun && !quib_section_set_contents(output, out, "", 0, 1)) return false;
    quib_assert(out->contents != nullptr && input_section->output_offset == 0);
    if (!out->contents) return false;
    return quib_section_set_contents(output, out, out->contents, input_section->output_offset * octets,
                                     input_section->size);
  }
  // The buffer comes from the owning target's relocation of the order and is freed here once
  // written.
  uint8_t* contents = quib_relocated_section_contents(output, link, order, nullptr, relocatable, input->symbols);
  if (!contents) return false;
  bool ok =
      quib_section_set_contents(output, out, contents, input_section->output_offset * octets, input_section->size);
  free(contents);
  return ok;
}

bool _quib_default_link_order(quib* output, quib_link_context* link, quib_section* section, quib_link_order* order) {
  switch (order->kind) {
    case QUIB_LINK_ORDER_SECTION:
      return _quib_default_indirect_link_order(output, link, section, order, false);
    case QUIB_LINK_ORDER_DATA: {
      quib_assert(section->flags & QUIB_SEC_HAS_CONTENTS);
      // An empty fill writes nothing.
      if (order->size == 0) return true;
      bool made = false;
      const uint8_t* bytes = fill_bytes(output, link, section, order, &made);
      if (!bytes) return false;
      uint32_t octets = quib_file_octets_per_byte(output, section);
      bool ok = quib_section_set_contents(output, section, bytes, order->offset * octets, order->size);
      // Only bytes that fill_bytes made are freed; the order's own pattern is not.
      if (made) free(const_cast<uint8_t*>(bytes));
      return ok;
    }
    default:
      quib_abort("_quib_default_link_order");
  }
}

bool _quib_generic_reloc_link_order(quib* output, quib_link_context* link, quib_section* section,
                                    quib_link_order* order) {
  // Relocation orders are valid only in a relocatable link whose section has a sized relocation
  // array; anything else aborts.
  if (link->output_kind != QUIB_OUTPUT_RELOCATABLE || !quib_section_extra_of(section).out_relocs)
    quib_abort("_quib_generic_reloc_link_order");
  const quib_reloc_request* request = order->reloc_request;
  auto* reloc = static_cast<quib_reloc*>(quib_pool_zalloc(output, sizeof(quib_reloc)));
  if (!reloc) return false;
  reloc->address = order->offset;
  // An unknown relocation code fails with a bad-value error.
  reloc->howto = quib_howto_for_code(output, request->reloc_code);
  if (!reloc->howto) {
    quib_set_error(QUIB_ERR_BAD_VALUE);
    return false;
  }
  const char* name;
  if (order->kind == QUIB_LINK_ORDER_SECTION_RELOC) {
    // A section relocation refers to the target section's own symbol slot.
    reloc->symbol_slot = request->target_section->symbol_slot;
    name = request->target_section->name;
  } else {
    name = request->target_name;
    quib_link_sym* entry = quib_wrapped_link_table_lookup(output, link, name, false, false, true);
    // A symbol relocation needs an entry already marked written during symbol output; otherwise
    // the omitted symbol is reported and the order fails.
    if (!entry || !_quib_generic_entry(entry)->written) {
      quib_link_reloc_to_omitted_symbol(link, name, nullptr, nullptr, 0);
      quib_set_error(QUIB_ERR_BAD_VALUE);
      return false;
    }
    reloc->symbol_slot = &_quib_generic_entry(entry)->output_symbol;
  }
  // When the addend lives in the contents, it is relocated into a zeroed field-sized buffer and
  // written at the order's offset, and the relocation's own addend becomes zero. Overflow is
  // reported, and any other failure aborts.
  if (reloc->howto->addend_in_contents) {
    uint32_t bytes = reloc->howto->field_bytes;
    auto* buffer = static_cast<uint8_t*>(quib_heap_zalloc(bytes ? bytes : 1));
    if (!buffer) return false;
    quib_reloc_status status =
        _quib_relocate_contents(reloc->howto, output, static_cast<uint64_t>(request->addend), buffer);
    if (status == QUIB_RS_OVERFLOW)
      quib_link_reloc_overflow(link, nullptr, name, reloc->howto->name, request->addend, nullptr, nullptr, 0);
    else if (status != QUIB_RS_OK)
      quib_abort("_quib_generic_reloc_link_order");
    uint32_t octets = quib_file_octets_per_byte(output, section);
    bool ok = quib_section_set_contents(output, section, buffer, order->offset * octets, bytes);
    free(buffer);
    if (!ok) return false;
    reloc->addend = 0;
  } else {
    // Otherwise the addend is carried in the relocation itself.
    reloc->addend = request->addend;
  }
  // size_output_relocs counted this order, so the index stays within the array.
  quib_section_extra_of(section).out_relocs[section->reloc_count++] = reloc;
  return true;
}

// ---- link-once sections ----

quib_hash_entry* _quib_comdat_entry_new(quib_hash_entry* entry, quib_hash_table* table, const char* name) {
  // Allocates from the table when no storage is supplied. A new entry starts with an empty record
  // list.
  if (!entry) entry = static_cast<quib_hash_entry*>(quib_hash_table_alloc(table, sizeof(quib_already_linked_entry)));
  if (!entry) return nullptr;
  entry = quib_hash_entry_init_base(entry, table, name);
  if (entry) static_cast<quib_already_linked_entry*>(entry)->first = nullptr;
  return entry;
}

bool quib_already_linked_table_init(quib_link_context* link) {
  // Any existing table is released first, so init always leaves a fresh, empty table.
  quib_already_linked_table_free(link);
  auto* table = new quib_hash_table{};
  if (!quib_hash_table_init_sized(table, _quib_comdat_entry_new, sizeof(quib_already_linked_entry),
                                  already_linked_buckets)) {
    delete table;
    return false;
  }
  link->already_linked_table = table;
  return true;
}

void quib_already_linked_table_free(quib_link_context* link) {
  if (!link->already_linked_table) return;
  quib_hash_table_release(link->already_linked_table);
  delete link->already_linked_table;
  link->already_linked_table = nullptr;
}

quib_already_linked_entry* quib_already_linked_table_lookup(quib_link_context* link, const char* name) {
  // The table is created lazily on first lookup; the lookup creates the entry when the name is
  // missing.
  if (!link->already_linked_table && !quib_already_linked_table_init(link)) return nullptr;
  return static_cast<quib_already_linked_entry*>(quib_hash_table_lookup(link->already_linked_table, name, true, false));
}

bool quib_already_linked_table_add(quib_link_context* link, quib_already_linked_entry* entry, quib_section* section) {
  auto* record = static_cast<quib_already_linked_record*>(
      quib_hash_table_alloc(link->already_linked_table, sizeof(quib_already_linked_record)));
  if (!record) return false;
  record->section = section;
  // Records are pushed at the head of the entry's list.
  record->next = entry->first;
  entry->first = record;
  return true;
}

namespace {
// Carries the typed callback and its data through the generic hash-table walk.
struct walk_closure {
  bool (*function)(quib_already_linked_entry* entry, void* data);
  void* data;
};
bool walk_one(quib_hash_entry* e, void* data) {
  auto* c = static_cast<walk_closure*>(data);
  return c->function(static_cast<quib_already_linked_entry*>(e), c->data);
}
}  // namespace

void quib_already_linked_table_walk(quib_link_context* link,
                                    bool (*function)(quib_already_linked_entry* entry, void* data), void* data) {
  // Without a table there is nothing to walk.
  if (!link->already_linked_table) return;
  walk_closure closure{function, data};
  quib_hash_table_walk(link->already_linked_table, walk_one, &closure);
}

// Returns true when the section is dropped as a duplicate of the first record's section, and false
// when it is kept.
bool _quib_handle_already_linked(quib_section* section, quib_already_linked_record* first, quib_link_context* link) {
  quib_section* kept = first->section;
  switch (section->flags & QUIB_SEC_LINK_DUPLICATES) {
    case QUIB_DUP_DISCARD:
      // A section from LTO output replaces a plugin dummy as the kept copy, and is itself kept.
      if (section->owner->lto_output && plugin_dummy(kept)) {
        first->section = section;
        return false;
      }
      break;
    case QUIB_DUP_ONE_ONLY:
      // A one-only section reports each duplicate and discards it.
      duplicate_message(link, "%pB: ignoring duplicate section `%pA'\n", section->owner, section);
      break;
    case QUIB_DUP_SAME_SIZE:
      // A plugin dummy's size says nothing, so no check is made against it.
      if (plugin_dummy(kept)) break;
      if (section->size != kept->size)
        duplicate_message(link, "%pB: duplicate section `%pA' has different size\n", section->owner, section);
      break;
    case QUIB_DUP_SAME_CONTENTS:
      if (plugin_dummy(kept)) break;
      if (section->size != kept->size) {
        duplicate_message(link, "%pB: duplicate section `%pA' has different size\n", section->owner, section);
        break;
      }
      // Equal sizes of zero need no content check. Otherwise contents are compared only when the
      // duplicate has some, and a kept copy with contents facing one without is reported as
      // unreadable.
      if (section->size == 0) break;
      if (section->flags & QUIB_SEC_HAS_CONTENTS)
        compare_contents(section, kept, link);
      else if (kept->flags & QUIB_SEC_HAS_CONTENTS)
        duplicate_message(link, "%pB: could not read contents of section `%pA'\n", section->owner, section);
      break;
  }
  // Any duplicates setting not listed above, and every case except the LTO replacement, ends with
  // the section discarded.
  discard_duplicate(section, kept);
  return true;
}

bool _quib_generic_section_already_linked(quib*, quib_section* section, quib_link_context* link) {
  // Only link-once sections outside groups take part; every other section is kept.
  if (!(section->flags & QUIB_SEC_LINK_ONCE) || (section->flags & QUIB_SEC_GROUP)) return false;
  quib_already_linked_entry* entry = quib_already_linked_table_lookup(link, section->name);
  // Only the first section seen with a name is recorded, since adds happen only while the list is
  // empty; every later one is judged against it.
  if (entry && entry->first) return _quib_handle_already_linked(section, entry->first, link);
  // A lookup or add failure is reported through the link's error message, and the section is still
  // kept.
  if (!entry || !quib_already_linked_table_add(link, entry, section))
    quib_link_error_message(link, "%F%P: already_linked_table: %E\n");
  return false;
}
