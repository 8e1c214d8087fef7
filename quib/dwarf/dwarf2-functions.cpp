// The DIE scan of a DWARF 2-5 unit, done once when a lookup first needs the
// unit: functions (with inlined callers), variables, their names, declaration
// and call positions and ranges; missing names come from the abstract origin
// or specification, possibly in another unit of the file.
#include <cstdlib>
#include <cstring>

#include "quib/core/messages.h"
#include "quib/dwarf/dwarf2-internal.h"

// Scans one unit's DIEs in two passes, once per unit, through dwarf_unit_load_lines_and_symbols
// after its line table is decoded. The first pass makes a pool record for each function and
// variable DIE, keyed by its offset, and links each inlined subroutine to its enclosing function.
// The second pass reads the attributes into those records. Names and positions taken from an
// abstract origin or specification come from dwarf_find_abstract_instance, which may load another
// unit, so unit loads nest under a depth cap.
void dwarf_report_missing_abbrev(dwarf_comp_unit* unit, uint32_t number) {
  uint32_t* last = unit->state ? &unit->state->last_missing_abbrev : nullptr;
  if (!last || *last != number) {
    _quib_report("DWARF error: could not find abbrev number %u", number);
    if (last) *last = number;
  }
  quib_set_error(QUIB_ERR_BAD_VALUE);
}

// Lists the languages whose DW_AT_name is itself the symbol name, so such a name is flagged as a
// linkage name; any other language code, including 0, gives false.
bool dwarf_name_is_linkage(uint32_t lang) {
  switch (lang) {
    case DW_LANG_C89:
    case DW_LANG_C:
    case DW_LANG_Cobol74:
    case DW_LANG_Cobol85:
    case DW_LANG_Fortran77:
    case DW_LANG_Pascal83:
    case DW_LANG_C99:
    case DW_LANG_PLI:
    case DW_LANG_UPC:
    case DW_LANG_C11:
    case DW_LANG_Mips_Assembler:
    case DW_LANG_HP_Basic91:
    case DW_LANG_HP_IMacro:
    case DW_LANG_HP_Assembler:
    case DW_LANG_Upc:
      return true;
    default:
      return false;
  }
}

namespace {

// Caps how many unit loads may be in progress at once, nested through declaration lookups.
constexpr uint32_t max_unit_nesting = 64;

// Replaces the heap string in slot and frees the old one first; with no table the slot ends null.
// dwarf_file_name gives "<unknown>" for a bad number.
void set_file(char** slot, const dwarf_line_table* table, uint64_t number) {
  free(*slot);
  *slot = table ? dwarf_file_name(table, number) : nullptr;
}

// Reverses a prev-linked list, which turns the newest-first record lists into DIE order and back.
template <class T>
T* reverse_list(T* head) {
  T* out = nullptr;
  while (head) {
    T* prev = head->prev;
    head->prev = out;
    out = head;
    head = prev;
  }
  return out;
}

bool is_function_tag(uint32_t tag) {
  return tag == DW_TAG_subprogram || tag == DW_TAG_inlined_subroutine || tag == DW_TAG_entry_point;
}
bool is_variable_tag(uint32_t tag) { return tag == DW_TAG_variable || tag == DW_TAG_member; }

bool is_block_form(uint32_t form) {
  return form == DW_FORM_block1 || form == DW_FORM_block2 || form == DW_FORM_block4 || form == DW_FORM_block ||
         form == DW_FORM_exprloc;
}

// First pass: records for every function and variable DIE.
bool scan_records(dwarf_comp_unit* unit) {
  // A zero abbreviation number closes one level, and the one at depth 0 ends the unit's children,
  // which is the only way to succeed. Running out of bytes, a missing abbreviation, or a failed
  // read or allocation gives false.
  const uint8_t* p = unit->first_child;
  const uint8_t* end = unit->end;
  uint32_t level = 0, room = 32;
  // nested[i] holds the function record of the DIE last started at depth i, or null when that DIE
  // is not a function, so the entries below level are the current DIE's ancestors.
  auto* nested = static_cast<dwarf_function**>(quib_heap_zalloc(room * sizeof(dwarf_function*)));
  if (!nested) return false;
  bool ok = false;
  for (;;) {
    if (p >= end) break;
    uint64_t offset = static_cast<uint64_t>(p - unit->info_start);
    uint32_t number = static_cast<uint32_t>(dwarf_read_uleb(p, end));
    if (number == 0) {
      if (level == 0) {
        ok = true;
        break;
      }
      level--;
      continue;
    }
    dwarf_abbrev* abbrev = dwarf_lookup_abbrev(unit->abbrevs, number);
    if (!abbrev) {
      dwarf_report_missing_abbrev(unit, number);
      break;
    }
    dwarf_function* func = nullptr;
    if (is_function_tag(abbrev->tag)) {
      func = static_cast<dwarf_function*>(quib_pool_zalloc(unit->file, sizeof(dwarf_function)));
      if (!func) break;
      func->tag = abbrev->tag;
      func->unit_offset = offset;
      func->prev = unit->functions;
      unit->functions = func;
      unit->function_count++;
      // An inlined subroutine's caller is its deepest function ancestor, skipping any blocks or
      // other DIEs in between.
      if (abbrev->tag == DW_TAG_inlined_subroutine)
        for (uint32_t i = level; i-- > 0;)
          if (nested[i]) {
            func->caller = nested[i];
            break;
          }
    } else if (is_variable_tag(abbrev->tag)) {
      auto* var = static_cast<dwarf_variable*>(quib_pool_zalloc(unit->file, sizeof(dwarf_variable)));
      if (!var) break;
      var->tag = abbrev->tag;
      var->unit_offset = offset;
      // The variable counts as on the stack until the second pass finds a static address or
      // DW_AT_external.
      var->stack = true;
      var->prev = unit->variables;
      unit->variables = var;
    }
    nested[level] = func;
    bool read_ok = true;
    // Attributes are read here only to step past them; the second pass uses their values.
    for (uint32_t i = 0; i < abbrev->attr_count && read_ok; i++) {
      dwarf_attribute attr{};
      attr.name = abbrev->attrs[i].name;
      p = dwarf_read_attribute(&attr, abbrev->attrs[i].form, abbrev->attrs[i].implicit_const, unit, p, end);
      read_ok = p != nullptr;
    }
    if (!read_ok) break;
    if (abbrev->has_children) {
      level++;
      // Doubling keeps nested[level] in bounds, and the new half is zeroed: the 32 entries become
      // 64 when depth 32 is reached.
      if (level >= room) {
        auto* grown = static_cast<dwarf_function**>(quib_heap_realloc(nested, room * 2 * sizeof(dwarf_function*)));
        if (!grown) break;
        nested = grown;
        memset(nested + room, 0, room * sizeof(dwarf_function*));
        room *= 2;
      }
      nested[level] = nullptr;
    }
  }
  free(nested);
  return ok;
}

// Applies one function attribute. low and high gather the pc pair across the whole DIE, and
// high_relative marks a high_pc that is a length rather than an address. A plain name is taken
// only when none is set yet, while a linkage name always overwrites it, so the linkage name wins
// in any attribute order. Returns false only when a referenced DIE or a range list cannot be read.
bool apply_function_attribute(dwarf_comp_unit* unit, dwarf_function* func, const dwarf_attribute& attr, uint64_t* low,
                              uint64_t* high, bool* high_relative) {
  bool is_int = dwarf_is_int_form(attr.form);
  bool is_str = dwarf_is_str_form(attr.form);
  switch (attr.name) {
    case DW_AT_name:
      if (is_str && !func->name) {
        func->name = attr.str;
        if (dwarf_name_is_linkage(unit->lang)) func->is_linkage = true;
      }
      break;
    case DW_AT_low_pc:
      if (is_int) *low = attr.u;
      break;
    case DW_AT_high_pc:
      if (is_int) {
        *high = attr.u;
        *high_relative = attr.form != DW_FORM_addr;
      }
      break;
    case DW_AT_abstract_origin:
    case DW_AT_specification:
      // Copies the referenced DIE's name (when none is set), declaration file and line; a
      // decl_file or decl_line that comes later in this DIE overwrites them.
      if (is_int &&
          !dwarf_find_abstract_instance(unit, &attr, 0, &func->name, &func->is_linkage, &func->file, &func->line))
        return false;
      break;
    case DW_AT_decl_file:
      if (is_int) set_file(&func->file, unit->line_table, attr.u);
      break;
    case DW_AT_call_file:
      if (is_int) set_file(&func->call_file, unit->line_table, attr.u);
      break;
    case DW_AT_decl_line:
      if (is_int) func->line = static_cast<uint32_t>(attr.u);
      break;
    case DW_AT_call_line:
      if (is_int) func->call_line = static_cast<uint32_t>(attr.u);
      break;
    case DW_AT_ranges:
      // DW_FORM_rnglistx is an index rather than an int form, so it is accepted here by name.
      if ((is_int || attr.form == DW_FORM_rnglistx) && !dwarf_read_ranges_attribute(unit, attr, &func->ranges, nullptr))
        return false;
      break;
    case DW_AT_linkage_name:
    case DW_AT_MIPS_linkage_name:
      if (is_str && attr.str) {
        func->name = attr.str;
        func->is_linkage = true;
      }
      break;
    default:
      break;
  }
  return true;
}

void apply_variable_attribute(dwarf_comp_unit* unit, dwarf_variable* var, const dwarf_attribute& attr) {
  bool is_int = dwarf_is_int_form(attr.form);
  switch (attr.name) {
    case DW_AT_location:
      if (is_block_form(attr.form) && attr.block.size > 0 && attr.block.data[0] == DW_OP_addr) {
        var->stack = false;
        uint32_t size = unit->addr_size;
        // The address is read only when the block is the opcode plus exactly one address, which is
        // 9 bytes with 8-byte addresses. Otherwise the variable is still static and keeps whatever
        // address it had, which is 0 when new.
        if (attr.block.size == uint64_t{size} + 1 && (size == 1 || size == 2 || size == 4 || size == 8)) {
          const uint8_t* q = attr.block.data + 1;
          var->addr = dwarf_read_bytes(unit->file, q, attr.block.data + attr.block.size, size);
        }
      } else if (is_block_form(attr.form) && attr.block.size > 1 && attr.block.data[0] == DW_OP_addrx) {
        // DWARF 5 producers name the address through .debug_addr.
        const uint8_t* q = attr.block.data + 1;
        uint64_t index = dwarf_read_uleb(q, attr.block.data + attr.block.size);
        // Only a single operand ending exactly at the block's end counts, so a longer expression
        // leaves the variable unchanged.
        if (q == attr.block.data + attr.block.size) {
          var->stack = false;
          var->addr = dwarf_read_indexed_address(index, unit);
        }
      }
      break;
    case DW_AT_name:
      if (dwarf_is_str_form(attr.form)) var->name = attr.str;
      break;
    case DW_AT_decl_file:
      if (is_int) set_file(&var->file, unit->line_table, attr.u);
      break;
    case DW_AT_decl_line:
      if (is_int) var->line = static_cast<uint32_t>(attr.u);
      break;
    case DW_AT_external:
      if (is_int && attr.u) var->stack = false;
      break;
    case DW_AT_specification:
      // Unlike a function's lookup, a failed lookup here is only reported, and the scan goes on.
      if (is_int && attr.u) {
        bool linkage = false;
        if (!dwarf_find_abstract_instance(unit, &attr, 0, &var->name, &linkage, &var->file, &var->line))
          _quib_report("DWARF error: could not find variable specification at offset 0x%lx",
                       static_cast<unsigned long>(attr.u));
      }
      break;
    default:
      break;
  }
}

// Second pass: the attributes of every recorded DIE.
bool scan_attributes(dwarf_comp_unit* unit) {
  // Rereads the same DIEs and matches each recorded one to its record by offset. The lists arrive
  // in DIE order, so the record after the last match is tried first, and a search from the head is
  // only a fallback. A DIE with no matching record gives false.
  const uint8_t* p = unit->first_child;
  const uint8_t* end = unit->end;
  uint32_t level = 0;
  dwarf_function* next_func = unit->functions;
  dwarf_variable* next_var = unit->variables;
  for (;;) {
    if (p >= end) return false;
    uint64_t offset = static_cast<uint64_t>(p - unit->info_start);
    uint32_t number = static_cast<uint32_t>(dwarf_read_uleb(p, end));
    if (number == 0) {
      if (level == 0) return true;
      level--;
      continue;
    }
    dwarf_abbrev* abbrev = dwarf_lookup_abbrev(unit->abbrevs, number);
    if (!abbrev) {
      dwarf_report_missing_abbrev(unit, number);
      return false;
    }
    dwarf_function* func = nullptr;
    dwarf_variable* var = nullptr;
    if (is_function_tag(abbrev->tag)) {
      func = next_func && next_func->unit_offset == offset ? next_func : nullptr;
      for (dwarf_function* f = unit->functions; !func && f; f = f->prev)
        if (f->unit_offset == offset) func = f;
      if (!func) return false;
      next_func = func->prev;
    } else if (is_variable_tag(abbrev->tag)) {
      var = next_var && next_var->unit_offset == offset ? next_var : nullptr;
      for (dwarf_variable* v = unit->variables; !var && v; v = v->prev)
        if (v->unit_offset == offset) var = v;
      if (!var) return false;
      next_var = var->prev;
    }
    uint64_t low = 0, high = 0;
    bool high_relative = false;
    for (uint32_t i = 0; i < abbrev->attr_count; i++) {
      dwarf_attribute attr{};
      attr.name = abbrev->attrs[i].name;
      p = dwarf_read_attribute(&attr, abbrev->attrs[i].form, abbrev->attrs[i].implicit_const, unit, p, end);
      if (!p) return false;
      if (func && !apply_function_attribute(unit, func, attr, &low, &high, &high_relative)) return false;
      if (var) apply_variable_attribute(unit, var, attr);
    }
    if (func) {
      // A length form is an offset from low: low_pc 0x1000 with high_pc 0x40 gives the range
      // 0x1000 to 0x1040. When high ends as 0, no range is added.
      if (high_relative) high += low;
      if (high != 0 && !dwarf_arange_add(unit, &func->ranges, nullptr, low, high)) return false;
    }
    if (abbrev->has_children) level++;
  }
}

}  // namespace

// Reverses both lists into DIE order for the second pass, then back to newest first whether or not
// that pass succeeds.
bool dwarf_scan_unit(dwarf_comp_unit* unit) {
  if (!scan_records(unit)) return false;
  unit->functions = reverse_list(unit->functions);
  unit->variables = reverse_list(unit->variables);
  bool ok = scan_attributes(unit);
  unit->functions = reverse_list(unit->functions);
  unit->variables = reverse_list(unit->variables);
  return ok;
}

// Loads the unit once: a set error is final, and a set line table means the work is done. The
// table is stored before the scan, so a lookup that reenters this unit during its own scan returns
// at once. A missing DW_AT_stmt_list or a failed decode or scan marks the unit in error; hitting
// the nesting cap gives false without marking it.
bool dwarf_unit_load_lines_and_symbols(dwarf_comp_unit* unit) {
  if (unit->error) return false;
  if (unit->line_table) return true;
  if (!unit->has_stmt_list) {
    unit->error = true;
    return false;
  }
  // A declaration in another unit loads that unit from inside this one's scan;
  // a chain of such units must not exhaust the stack.
  static uint32_t nesting = 0;
  if (nesting >= max_unit_nesting) return false;
  dwarf_line_table* table = dwarf_decode_line_table(unit);
  if (!table) {
    unit->error = true;
    return false;
  }
  unit->line_table = table;
  nesting++;
  bool scanned = unit->first_child >= unit->end || dwarf_scan_unit(unit);
  nesting--;
  if (!scanned) {
    unit->error = true;
    return false;
  }
  return true;
}

// Fills the outputs from the DIE that attr refers to, following that DIE's DW_AT_specification up
// to 100 levels deep. A plain name is kept only when *name is null, a linkage name overwrites it,
// and the declaration file and line overwrite the caller's values. A zero DW_FORM_ref_addr
// reference, a zero abbreviation at the target or an unreadable attribute ends the walk with true
// and keeps what was found.
bool dwarf_find_abstract_instance(dwarf_comp_unit* unit, const dwarf_attribute* attr, uint32_t depth, const char** name,
                                  bool* is_linkage, char** file_name, uint32_t* line) {
  if (depth >= 100) return _quib_fail(QUIB_ERR_BAD_VALUE, "DWARF error: abstract instance recursion detected");
  dwarf_debug_file* df = unit->debug_file;
  uint64_t ref = attr->u;
  const uint8_t* die;
  // DW_FORM_ref_addr is an offset into the file's whole info section.
  if (attr->form == DW_FORM_ref_addr) {
    if (ref == 0) return true;
    if (ref >= df->info_size) return _quib_fail(QUIB_ERR_BAD_VALUE, "DWARF error: invalid abstract instance DIE ref");
    die = df->info + ref;
  } else if (attr->form == DW_FORM_GNU_ref_alt) {
    dwarf_debug_file* alt = dwarf_open_alt_file(unit);
    if (!alt || !dwarf_load_alt_info(alt, unit->state->names, ref))
      return _quib_fail(QUIB_ERR_BAD_VALUE, "DWARF error: unable to read alt ref %llu",
                        static_cast<unsigned long long>(ref));
    // The unit holding it is found (or read) below, in the alternate file.
    df = alt;
    die = alt->info + ref;
  } else {
    // The other reference forms are offsets from this unit's start and must lie inside the unit.
    if (ref == 0 || ref >= static_cast<uint64_t>(unit->end - unit->info_start))
      return _quib_fail(QUIB_ERR_BAD_VALUE, "DWARF error: invalid abstract instance DIE ref");
    die = unit->info_start + ref;
  }
  // A DIE outside this unit is first sought among the units read so far, then by reading further
  // units of that file until one holds it or none remain.
  if (die < unit->info_start || die >= unit->end) {
    dwarf_comp_unit* holder = dwarf_unit_holding(df, die);
    while (!holder) {
      dwarf_comp_unit* next = stash_comp_unit(unit->state, df);
      if (!next) break;
      if (die >= next->info_start && die < next->end) holder = next;
    }
    if (!holder)
      return _quib_fail(QUIB_ERR_BAD_VALUE, "DWARF error: unable to locate abstract instance DIE ref %llu",
                        static_cast<unsigned long long>(ref));
    unit = holder;
  }
  const uint8_t* p = die;
  const uint8_t* end = unit->end;
  uint32_t number = static_cast<uint32_t>(dwarf_read_uleb(p, end));
  if (number == 0) return true;
  dwarf_abbrev* abbrev = dwarf_lookup_abbrev(unit->abbrevs, number);
  if (!abbrev) return _quib_fail(QUIB_ERR_BAD_VALUE, "DWARF error: could not find abbrev number %u", number);
  for (uint32_t i = 0; i < abbrev->attr_count; i++) {
    dwarf_attribute a{};
    a.name = abbrev->attrs[i].name;
    p = dwarf_read_attribute(&a, abbrev->attrs[i].form, abbrev->attrs[i].implicit_const, unit, p, end);
    if (!p) return true;
    bool is_int = dwarf_is_int_form(a.form);
    bool is_str = dwarf_is_str_form(a.form);
    switch (a.name) {
      case DW_AT_name:
        if (is_str && !*name && a.str) {
          *name = a.str;
          if (dwarf_name_is_linkage(unit->lang)) *is_linkage = true;
        }
        break;
      case DW_AT_decl_file:
        // The file number needs the holding unit's line table, so that unit is loaded and scanned
        // first if it has not been already.
        if (!dwarf_unit_load_lines_and_symbols(unit)) return false;
        if (is_int) set_file(file_name, unit->line_table, a.u);
        break;
      case DW_AT_decl_line:
        if (is_int) *line = static_cast<uint32_t>(a.u);
        break;
      case DW_AT_specification:
        if (is_int && !dwarf_find_abstract_instance(unit, &a, depth + 1, name, is_linkage, file_name, line))
          return false;
        break;
      case DW_AT_linkage_name:
      case DW_AT_MIPS_linkage_name:
        if (is_str && a.str) {
          *name = a.str;
          *is_linkage = true;
        }
        break;
      default:
        break;
    }
  }
  return true;
}
