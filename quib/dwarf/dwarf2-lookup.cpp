// The DWARF 2-5 answers: the nearest line and function of an address (units
// found through the address trie, then those without ranges, then units read
// on demand), the line of a symbol (with name tables after many lookups), the
// chain of inlined callers, and the bias between symbols and debug addresses.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "quib/core/section.h"
#include "quib/core/symbol.h"
#include "quib/dwarf/dwarf2-internal.h"

// Maps each name to every function or variable record carrying it; the string_view keys refer to
// the records' own name strings, so those strings must stay alive for as long as the tables do.
struct dwarf_name_tables {
  std::unordered_map<std::string_view, std::vector<dwarf_function*>> functions;
  std::unordered_map<std::string_view, std::vector<dwarf_variable*>> variables;
};

namespace {

// Name tables are built only once more than this many symbol lookups have been made, so brief
// sessions keep scanning units directly.
constexpr uint32_t name_table_threshold = 100;

// Builds the unit's sorted function table; each entry spans from the lowest to the highest bound
// of all the function's ranges, and the list head gets index n-1 as its position.
bool build_function_lookup(dwarf_comp_unit* unit) {
  uint32_t n = unit->function_count;
  auto* table = static_cast<dwarf_func_lookup*>(quib_heap_alloc(n * sizeof(dwarf_func_lookup)));
  if (!table) return false;
  uint32_t i = n;
  // The i > 0 guard stops the walk at function_count even if the list is longer.
  for (dwarf_function* f = unit->functions; f && i > 0; f = f->prev) {
    --i;
    uint64_t low = f->ranges.low, high = f->ranges.high;
    for (dwarf_arange* a = f->ranges.next; a; a = a->next) {
      low = std::min(low, a->low);
      high = std::max(high, a->high);
    }
    table[i] = dwarf_func_lookup{f, low, high, i};
  }
  // Position breaks ties between identical spans, so the order does not depend on the sort's
  // stability.
  std::sort(table + i, table + n, [](const dwarf_func_lookup& a, const dwarf_func_lookup& b) {
    if (a.low != b.low) return a.low < b.low;
    if (a.high != b.high) return a.high < b.high;
    return a.position < b.position;
  });
  // Entries the list did not fill (it cannot be shorter than its count) stay out.
  if (i > 0) {
    // Source and destination overlap, hence memmove; the count shrinks to the entries actually
    // filled.
    memmove(table, table + i, (n - i) * sizeof(dwarf_func_lookup));
    unit->function_count = n - i;
    n -= i;
  }
  // Turns each high into the running maximum so highs never decrease and the binary search stays
  // valid; e.g. spans [0x10,0x50) then [0x20,0x30) become [0x10,0x50) and [0x20,0x50).
  for (uint32_t k = 1; k < n; k++) table[k].high = std::max(table[k].high, table[k - 1].high);
  unit->function_lookup = table;
  return true;
}

// Finds the innermost function containing the address: a binary search picks the leftmost entry
// whose low and running-max high bracket it, then a forward scan checks real ranges and keeps the
// shortest match.
dwarf_function* function_at(dwarf_comp_unit* unit, uint64_t address) {
  if (unit->function_count == 0) return nullptr;
  if (!unit->function_lookup && !build_function_lookup(unit)) return nullptr;
  const dwarf_func_lookup* table = unit->function_lookup;
  uint32_t n = unit->function_count;
  // The count is checked again because building the table may drop it to zero; an address at or
  // past the largest high cannot match.
  if (n == 0 || address >= table[n - 1].high) return nullptr;
  uint32_t low = 0, high = n, first = n;
  while (low < high) {
    uint32_t mid = low + (high - low) / 2;
    if (address < table[mid].low)
      high = mid;
    else if (address >= table[mid].high)
      low = mid + 1;
    else
      high = first = mid;
  }
  dwarf_function* best = nullptr;
  // Starting at the maximum lets the first hit win; on equal lengths the function with the larger
  // unit_offset wins.
  uint64_t best_length = ~uint64_t{0};
  for (; first < n && table[first].low <= address; first++) {
    dwarf_function* f = table[first].function;
    for (dwarf_arange* a = &f->ranges; a; a = a->next) {
      if (address < a->low || address >= a->high) continue;
      uint64_t length = a->high - a->low;
      if (length < best_length || (length == best_length && best && f->unit_offset > best->unit_offset)) {
        best = f;
        best_length = length;
      }
    }
  }
  return best;
}

// True when any range of f contains the address, with *length set to the shortest such range.
bool function_holds(const dwarf_function* f, uint64_t address, uint64_t* length) {
  bool found = false;
  for (const dwarf_arange* a = &f->ranges; a; a = a->next)
    if (address >= a->low && address < a->high && (!found || a->high - a->low < *length)) {
      *length = a->high - a->low;
      found = true;
    }
  return found;
}

// Exact name match through the tables; lists are walked newest-first and strict < keeps the first
// of equally short matches, so the most recently added one wins.
bool lookup_by_name_tables(dwarf2_file_state* st, quib_symbol* symbol, uint64_t address, const char** file_name,
                           uint32_t* line) {
  if (!symbol->name) return false;
  std::string_view name(symbol->name);
  if (symbol->flags & QUIB_SYM_FUNCTION) {
    auto it = st->name_tables->functions.find(name);
    if (it == st->name_tables->functions.end()) return false;
    dwarf_function* best = nullptr;
    uint64_t best_length = 0;
    for (auto f = it->second.rbegin(); f != it->second.rend(); ++f) {
      uint64_t length = 0;
      if (function_holds(*f, address, &length) && (!best || length < best_length)) {
        best = *f;
        best_length = length;
      }
    }
    if (!best) return false;
    *file_name = best->file;
    *line = best->line;
    return true;
  }
  // Variables must sit exactly at the address, not merely inside a range.
  auto it = st->name_tables->variables.find(name);
  if (it == st->name_tables->variables.end()) return false;
  for (auto v = it->second.rbegin(); v != it->second.rend(); ++v)
    if ((*v)->addr == address) {
      *file_name = (*v)->file;
      *line = (*v)->line;
      return true;
    }
  return false;
}

// A unit read on demand or from the list, asked about a symbol.
bool unit_may_hold_symbol(const dwarf_comp_unit* unit, const quib_symbol* symbol, uint64_t address) {
  if (!(symbol->flags & QUIB_SYM_FUNCTION)) return true;
  if (unit->error) return false;
  if (unit->ranges.high != 0 && unit->line_table && !dwarf_arange_holds(&unit->ranges, address)) return false;
  return true;
}

// Returns 1 on a match, else 0, trying the name tables, then units already read, then units read
// on demand until none remain.
int lookup_symbol(dwarf2_file_state* st, quib_symbol* symbol, uint64_t address, const char** file_name,
                  uint32_t* line) {
  // The counter advances only while tables are off; any failure to build or extend them disables
  // them for good.
  if (st->hash_status == DWARF_HASH_OFF && ++st->symbol_lookups > name_table_threshold) {
    st->name_tables = new (std::nothrow) dwarf_name_tables();
    if (!st->name_tables)
      st->hash_status = DWARF_HASH_DISABLED;
    else
      st->hash_status = dwarf_update_name_tables(st) ? DWARF_HASH_ON : DWARF_HASH_DISABLED;
  } else if (st->hash_status == DWARF_HASH_ON && !dwarf_update_name_tables(st)) {
    st->hash_status = DWARF_HASH_DISABLED;
  }
  if (st->hash_status == DWARF_HASH_ON && lookup_by_name_tables(st, symbol, address, file_name, line)) return 1;
  for (dwarf_comp_unit* u = st->main.units; u; u = u->prev_unit)
    if (unit_may_hold_symbol(u, symbol, address) && dwarf_unit_line_of_symbol(u, symbol, address, file_name, line))
      return 1;
  while (dwarf_comp_unit* u = stash_comp_unit(st, &st->main))
    if (unit_may_hold_symbol(u, symbol, address) && dwarf_unit_line_of_symbol(u, symbol, address, file_name, line))
      return 1;
  return 0;
}

// Tries leaf units of the address trie, then units without ranges, then units read on demand;
// returns 1 on the first unit giving a line or function.
int lookup_address(dwarf2_file_state* st, uint64_t address, const char** file_name, dwarf_function** function,
                   uint32_t* line, uint32_t* discriminator) {
  dwarf_debug_file* df = &st->main;
  dwarf_addr_trie* node = df->trie_root;
  uint32_t bits = 0;
  // Nodes with zero room are inner nodes indexed by the next address byte from the top; for
  // 0x1234... the path takes child 0x12, then 0x34.
  while (node && node->room == 0) {
    node = node->children[(address >> (56 - bits)) & 0xff];
    bits += 8;
  }
  if (node) {
    // Flags are cleared first so a unit listed under several entries is searched at most once.
    for (uint32_t i = 0; i < node->count; i++) node->entries[i].unit->visited = false;
    for (uint32_t i = 0; i < node->count; i++) {
      dwarf_trie_entry e = node->entries[i];
      if (e.unit->visited || address < e.low || address >= e.high) continue;
      e.unit->visited = true;
      if (dwarf_unit_nearest_line(e.unit, address, file_name, function, line, discriminator)) return 1;
    }
  }
  for (dwarf_comp_unit** link = &df->without_ranges; *link;) {
    dwarf_comp_unit* u = *link;
    // Units that have since gained ranges are unlinked through the pointer-to-pointer without
    // advancing.
    if (u->ranges.high != 0) {
      *link = u->next_without_ranges;
      continue;
    }
    if (dwarf_unit_nearest_line(u, address, file_name, function, line, discriminator)) return 1;
    link = &u->next_without_ranges;
  }
  while (dwarf_comp_unit* u = stash_comp_unit(st, df)) {
    if (u->error) continue;
    if (u->ranges.high != 0 && u->line_table && !dwarf_arange_holds(&u->ranges, address)) continue;
    if (dwarf_unit_nearest_line(u, address, file_name, function, line, discriminator)) return 1;
  }
  return 0;
}

}  // namespace

// Succeeds if either a line or an enclosing function is found; an inlined function also starts the
// state's inliner chain for dwarf2_inliner_info.
bool dwarf_unit_nearest_line(dwarf_comp_unit* unit, uint64_t address, const char** file_name, dwarf_function** function,
                             uint32_t* line, uint32_t* discriminator) {
  if (!dwarf_unit_load_lines_and_symbols(unit)) return false;
  dwarf_function* f = function_at(unit, address);
  if (f) {
    *function = f;
    if (f->tag == DW_TAG_inlined_subroutine) unit->state->inliner_chain = f;
  }
  bool line_found = dwarf_line_of_address(unit->line_table, address, file_name, line, discriminator);
  return line_found || f;
}

bool dwarf_unit_line_of_symbol(dwarf_comp_unit* unit, quib_symbol* symbol, uint64_t address, const char** file_name,
                               uint32_t* line) {
  // Matches by substring: a function or variable's name must occur within the symbol's name, and
  // its file must be known.
  if (!dwarf_unit_load_lines_and_symbols(unit) || !symbol->name) return false;
  if (symbol->flags & QUIB_SYM_FUNCTION) {
    dwarf_function* best = nullptr;
    uint64_t best_length = 0;
    for (dwarf_function* f = unit->functions; f; f = f->prev) {
      uint64_t length = 0;
      if (f->file && f->name && strstr(symbol->name, f->name) && function_holds(f, address, &length) &&
          (!best || length < best_length)) {
        best = f;
        best_length = length;
      }
    }
    if (!best) return false;
    *file_name = best->file;
    *line = best->line;
    return true;
  }
  // Stack variables are skipped because their addresses are not fixed.
  for (dwarf_variable* v = unit->variables; v; v = v->prev)
    if (v->addr == address && !v->stack && v->file && v->name && strstr(symbol->name, v->name)) {
      *file_name = v->file;
      *line = v->line;
      return true;
    }
  return false;
}

// Adds to the tables each unit after hash_last_unit, oldest first; cached marks a unit as added
// and the assert guards against adding one twice.
bool dwarf_update_name_tables(dwarf2_file_state* st) {
  dwarf_debug_file* df = &st->main;
  dwarf_comp_unit* u = st->hash_last_unit ? st->hash_last_unit->next_unit : df->oldest;
  for (; u; u = u->next_unit) {
    quib_assert(!u->cached);
    // On failure hash_last_unit still names the last unit fully added.
    if (!dwarf_unit_load_lines_and_symbols(u)) return false;
    for (dwarf_function* f = u->functions; f; f = f->prev)
      if (f->name) st->name_tables->functions[f->name].push_back(f);
    for (dwarf_variable* v = u->variables; v; v = v->prev)
      if (v->name && v->file && !v->stack) st->name_tables->variables[v->name].push_back(v);
    u->cached = true;
    st->hash_last_unit = u;
  }
  return true;
}

void dwarf_free_name_tables(dwarf2_file_state* st) {
  delete st->name_tables;
  st->name_tables = nullptr;
}

// Clears the outputs, loads sections (placed only for files that are neither executable nor
// dynamic), then answers by symbol or by address; returns 1 for a line, 2 for only a function
// name, 0 otherwise.
int dwarf2_nearest_line(quib* file, const char* alt_name, quib_symbol** symbols, quib_symbol* symbol,
                        quib_section* section, uint64_t offset, const char** file_name, const char** function,
                        uint32_t* line, uint32_t* discriminator, const dwarf_section_name* names,
                        dwarf2_file_state** state) {
  *file_name = nullptr;
  if (function) *function = nullptr;
  *line = 0;
  if (discriminator) *discriminator = 0;
  bool place = !(file->flags & (QUIB_F_EXEC | QUIB_F_DYNAMIC));
  if (!dwarf2_load_sections(file, nullptr, names, symbols, state, place)) return 0;
  dwarf2_file_state* st = *state;
  if (alt_name && !st->alt.file && !dwarf_set_alt_file(st, alt_name)) {
    if (place) dwarf_unplace_sections(st);
    return 0;
  }
  uint64_t address;
  if (symbol) {
    section = symbol->section;
    address = symbol->value;
  } else {
    address = offset;
    // In a non-code section, a symbol sitting exactly at the offset turns the search into a symbol
    // lookup; a global one wins at once, otherwise the last local match is used.
    if (symbols && !(section->flags & QUIB_SEC_CODE)) {
      quib_symbol* local = nullptr;
      for (quib_symbol** s = symbols; *s; s++) {
        quib_symbol* sym = *s;
        if (sym->owner != file || sym->section != section || sym->value != offset ||
            (sym->flags & QUIB_SYM_SECTION_SYM))
          continue;
        if (sym->flags & QUIB_SYM_GLOBAL) {
          symbol = sym;
          break;
        }
        local = sym;
      }
      if (!symbol) symbol = local;
    }
  }
  // Section-relative values become addresses comparable with debug ranges.
  uint64_t section_address = section ? dwarf_section_address(section) : 0;
  address += section_address;
  int found = 0;
  dwarf_function* func = nullptr;
  if (st->main.info) {
    // Resetting here makes the chain describe only this lookup.
    st->inliner_chain = nullptr;
    if (symbol)
      found = lookup_symbol(st, symbol, address, file_name, line);
    else
      found = lookup_address(st, address, file_name, &func, line, discriminator);
    if (function) {
      if (func && func->is_linkage) {
        *function = func->name;
        if (!found) found = 2;
      } else if (!*function || (func && !func->is_linkage)) {
        // Falls back to the symbol table, letting it fill the file only if no file was found.
        quib_symbol* fun =
            dwarf2_line_by_symbols(file, symbols, section, offset, *file_name ? nullptr : file_name, function);
        if (!found && fun) found = 2;
        // When the symbol starts exactly where the debug function does, the function adopts the
        // symbol's name; either way it is marked linkage so later lookups use its name directly.
        if (func && !func->is_linkage) {
          if (!fun)
            *function = func->name;
          else if (fun->value + section_address == func->ranges.low)
            func->name = *function;
          func->is_linkage = true;
        }
      }
    }
  }
  dwarf_unplace_sections(st);
  return found;
}

int dwarf2_line_of_symbol(quib* file, quib_symbol** symbols, quib_symbol* symbol, const char** file_name,
                          uint32_t* line, const dwarf_section_name* names, dwarf2_file_state** state) {
  return dwarf2_nearest_line(file, nullptr, symbols, symbol, nullptr, 0, file_name, nullptr, line, nullptr, names,
                             state);
}

// Each call reports one level: the call site of the current inlined function and its caller's
// name, then moves up; false once no caller remains.
bool dwarf2_inliner_info(const char** file_name, const char** function, uint32_t* line, dwarf2_file_state** state) {
  dwarf2_file_state* st = state ? *state : nullptr;
  if (!st || !st->inliner_chain || !st->inliner_chain->caller) return false;
  dwarf_function* f = st->inliner_chain;
  *file_name = f->call_file;
  *function = f->caller->name;
  *line = f->call_line;
  st->inliner_chain = f->caller;
  return true;
}

// Pairs the first named debug function with a nonzero start, scanning units via prev_unit, with
// the first function symbol of that name; e.g. low 0x401000 against value 0x1000 plus vma 0x400000
// gives 0.
int64_t dwarf2_symbol_bias(quib_symbol** symbols, dwarf2_file_state** state) {
  dwarf2_file_state* st = state ? *state : nullptr;
  if (!st || !symbols) return 0;
  std::unordered_map<std::string_view, quib_symbol*> by_name;
  for (quib_symbol** s = symbols; *s; s++)
    if (((*s)->flags & QUIB_SYM_FUNCTION) && (*s)->section && (*s)->name) by_name.emplace((*s)->name, *s);
  for (dwarf_comp_unit* u = st->main.units; u; u = u->prev_unit) {
    dwarf_unit_load_lines_and_symbols(u);
    for (dwarf_function* f = u->functions; f; f = f->prev) {
      if (!f->name || f->ranges.low == 0) continue;
      auto it = by_name.find(f->name);
      if (it != by_name.end())
        return static_cast<int64_t>(f->ranges.low - (it->second->value + it->second->section->vma));
    }
  }
  // Without any match the result equals a zero bias.
  return 0;
}
