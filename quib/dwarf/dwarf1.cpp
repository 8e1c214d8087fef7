// The DWARF 1 reader: top-level DIEs of ".debug" chained by sibling references
// and per-unit line tables of ".line", read lazily per file; answers the unit
// name, function and line of an address.
#include <cstdlib>
#include <cstring>

#include "quib/core/messages.h"
#include "quib/core/section.h"
#include "quib/dwarf/dwarf2-internal.h"
#include "quib/dwarf/dwarf2.h"
#include "quib/elf/elf.h"

// Node of a unit's function list, which read_functions builds by pushing each new entry on the
// front. The range is half-open: an address belongs to it when low <= address < high.
struct dwarf1_function {
  dwarf1_function* next;
  const char* name;
  uint32_t low;
  uint32_t high;
};

// One row of a unit's line table. The address is already absolute: read_lines adds the table's
// base address to each row's offset.
struct dwarf1_line {
  uint32_t address;
  uint32_t line;
};

// Units are cached newest first through prev. lines and functions stay null until the first lookup
// that lands in the unit. first_child points into the .debug buffer, so it is only valid while
// that buffer is loaded.
struct dwarf1_unit {
  dwarf1_unit* prev;
  const char* name;
  uint32_t low;
  uint32_t high;
  bool has_line_table;
  uint32_t line_offset;
  const uint8_t* first_child;
  uint32_t line_count;
  dwarf1_line* lines;
  dwarf1_function* functions;
};

// Per-file reader state, kept in the ELF data's dwarf1_info slot. debug and line are heap buffers
// that dwarf1_release frees. position is the next top-level DIE not yet turned into a unit, so
// each lookup resumes the walk where the last one stopped.
struct dwarf1_state {
  quib* file;
  quib_symbol** symbols;
  dwarf1_unit* units;
  uint8_t* debug;
  const uint8_t* debug_end;
  uint8_t* line;
  const uint8_t* line_end;
  const uint8_t* position;
};

// Fields of one parsed DIE. A field stays zero or null when its attribute is absent, and sibling 0
// means there is no sibling. length counts the 4-byte length word itself.
struct dwarf1_die {
  uint32_t length;
  uint32_t sibling;
  uint32_t low;
  uint32_t high;
  uint32_t line_offset;
  const char* name;
  bool has_line_table;
  uint16_t tag;
};

bool dwarf1_parse_die(quib* file, dwarf1_die* die, const uint8_t* p, const uint8_t* end);

namespace {

enum : uint16_t {
  TAG_entry_point = 0x0003,
  TAG_global_subroutine = 0x0006,
  TAG_compile_unit = 0x0011,
  TAG_subroutine = 0x0014,
  TAG_inlined_subroutine = 0x001d,
};
enum : uint16_t {
  AT_sibling = 0x0012,
  AT_name = 0x0038,
  AT_stmt_list = 0x0106,
  AT_low_pc = 0x0111,
  AT_high_pc = 0x0121,
};
// An attribute code carries its form in its low four bits. For example, AT_name 0x0038 gives 8
// (string), AT_sibling 0x0012 gives 2 (ref), and AT_low_pc 0x0111 gives 1 (addr).
enum : uint16_t {
  FORM_addr = 1,
  FORM_ref = 2,
  FORM_block2 = 3,
  FORM_block4 = 4,
  FORM_data2 = 5,
  FORM_data4 = 6,
  FORM_data8 = 7,
  FORM_string = 8,
};

bool is_function_tag(uint16_t tag) {
  return tag == TAG_entry_point || tag == TAG_global_subroutine || tag == TAG_subroutine ||
         tag == TAG_inlined_subroutine;
}

// Values are read in the byte order the file's vector gives for section data.
uint32_t get32(const quib* file, const uint8_t* p) { return static_cast<uint32_t>(file->target->data_get_u32(p)); }
uint16_t get16(const quib* file, const uint8_t* p) { return static_cast<uint16_t>(file->target->data_get_u16(p)); }

// The whole relocated contents of a named section, or null.
uint8_t* load(quib* file, const char* name, quib_symbol** symbols, const uint8_t** end) {
  quib_section* s = quib_section_by_name(file, name);
  if (!s || !(s->flags & QUIB_SEC_HAS_CONTENTS)) return nullptr;
  if (_quib_section_size_insane(file, s)) return nullptr;
  uint64_t size = dwarf_section_size(file, s);
  // A zero-size section still gets a one-byte allocation. The buffer belongs to the caller, who
  // releases it with free.
  auto* data = static_cast<uint8_t*>(quib_heap_alloc(size ? size : 1));
  if (!data) return nullptr;
  if (!dwarf_section_contents(file, s, symbols, data)) {
    free(data);
    return nullptr;
  }
  *end = data + size;
  return data;
}

// The DIE after one that has a sibling, or null when the sibling does not lead
// forward: a walk that followed it could come back to the same DIE.  Such a
// reference (or one past the section) is reported and the walk goes on.
const uint8_t* sibling_of(const dwarf1_state* st, const dwarf1_die& die, const uint8_t* at) {
  if (die.sibling == 0) return nullptr;
  // The sibling is an offset from the start of .debug. It must land inside the section, and
  // strictly after the current DIE, or the walk could loop.
  const uint8_t* next =
      die.sibling < static_cast<uint64_t>(st->debug_end - st->debug) ? st->debug + die.sibling : nullptr;
  if (next && next > at) return next;
  return _quib_fail(QUIB_ERR_BAD_VALUE, "DWARF error: invalid sibling reference %llu",
                    static_cast<unsigned long long>(die.sibling)),
         nullptr;
}

bool read_lines(dwarf1_state* st, dwarf1_unit* unit) {
  if (!st->line) {
    st->line = load(st->file, ".line", st->symbols, &st->line_end);
    if (!st->line) return false;
  }
  uint64_t size = static_cast<uint64_t>(st->line_end - st->line);
  // A table whose 8-byte header would run past .line gives success with no rows.
  if (uint64_t{unit->line_offset} + 8 > size) return true;
  const uint8_t* p = st->line + unit->line_offset;
  uint32_t length = get32(st->file, p);
  uint32_t base = get32(st->file, p + 4);
  p += 8;
  // A length below the header's 8 bytes would make the count wrap.
  uint64_t count = length >= 8 ? (length - 8) / 10 : 0;
  // Each row is 10 bytes. A declared length of 38 gives (38 - 8) / 10 = 3 rows, but the count is
  // capped by the bytes actually left in the section.
  uint64_t fit = static_cast<uint64_t>(st->line_end - p) / 10;
  if (count > fit) count = fit;
  // Asking for at least one element keeps an empty table from looking like an allocation failure.
  // It also leaves unit->lines non-null, so the table is not read again.
  auto* lines = static_cast<dwarf1_line*>(quib_pool_alloc(st->file, (count ? count : 1) * sizeof(dwarf1_line)));
  if (!lines) return false;
  for (uint64_t i = 0; i < count; i++, p += 10)
    lines[i] = dwarf1_line{base + get32(st->file, p + 6), get32(st->file, p)};
  unit->lines = lines;
  unit->line_count = static_cast<uint32_t>(count);
  return true;
}

bool read_functions(dwarf1_state* st, dwarf1_unit* unit) {
  // Walks the unit's children along sibling links only. The walk stops at the first DIE without a
  // forward sibling.
  const uint8_t* p = unit->first_child;
  while (p && p < st->debug_end) {
    dwarf1_die die;
    if (!dwarf1_parse_die(st->file, &die, p, st->debug_end)) return false;
    if (is_function_tag(die.tag)) {
      auto* f = static_cast<dwarf1_function*>(quib_pool_zalloc(st->file, sizeof(dwarf1_function)));
      if (!f) return false;
      f->name = die.name;
      f->low = die.low;
      f->high = die.high;
      f->next = unit->functions;
      unit->functions = f;
    }
    p = sibling_of(st, die, p);
  }
  return true;
}

}  // namespace

bool dwarf1_parse_die(quib* file, dwarf1_die* die, const uint8_t* p, const uint8_t* end) {
  *die = dwarf1_die{};
  if (p > end || end - p < 4) return false;
  die->length = get32(file, p);
  // A length of 4 or less cannot hold anything past the length word, and a length beyond end would
  // overrun the section.
  if (die->length <= 4 || die->length > static_cast<uint64_t>(end - p)) return false;
  const uint8_t* die_end = p + die->length;
  // A 5-byte DIE has no room for a tag. It comes back with tag 0 and only its length, which
  // callers step over.
  if (die->length == 5) return true;
  if (die->length < 6) return false;
  die->tag = get16(file, p + 4);
  const uint8_t* q = p + 6;
  while (die_end - q >= 2) {
    uint16_t attr = get16(file, q);
    q += 2;
    switch (attr & 0xf) {
      case FORM_addr:
      case FORM_ref:
      case FORM_data4:
        if (die_end - q >= 4) {
          uint32_t v = get32(file, q);
          if (attr == AT_sibling)
            die->sibling = v;
          else if (attr == AT_stmt_list) {
            die->line_offset = v;
            die->has_line_table = true;
          } else if (attr == AT_low_pc)
            die->low = v;
          else if (attr == AT_high_pc)
            die->high = v;
        }
        // A fixed-size value cut off by the DIE's end finishes the attribute loop instead of
        // failing the DIE.
        q = die_end - q >= 4 ? q + 4 : die_end;
        break;
      case FORM_block2:
      case FORM_block4: {
        uint32_t width = (attr & 0xf) == FORM_block2 ? 2 : 4;
        // A block, by contrast, fails the whole DIE when its length word or its bytes run past the
        // DIE.
        if (die_end - q < width) return false;
        uint64_t length = width == 2 ? get16(file, q) : get32(file, q);
        q += width;
        if (length > static_cast<uint64_t>(die_end - q)) return false;
        q += length;
        break;
      }
      case FORM_data2:
        q = die_end - q >= 2 ? q + 2 : die_end;
        break;
      case FORM_data8:
        q = die_end - q >= 8 ? q + 8 : die_end;
        break;
      case FORM_string: {
        if (attr == AT_name) die->name = reinterpret_cast<const char*>(q);
        // The name points into the .debug buffer. An unterminated name is dropped and ends the
        // loop.
        const void* nul = memchr(q, 0, static_cast<size_t>(die_end - q));
        q = nul ? static_cast<const uint8_t*>(nul) + 1 : die_end;
        if (!nul && attr == AT_name) die->name = nullptr;
        break;
      }
      default:
        break;
    }
  }
  return true;
}

bool dwarf1_unit_nearest_line(dwarf1_state* st, dwarf1_unit* unit, uint32_t address, const char** file_name,
                              const char** function, uint32_t* line) {
  // Only a unit that covers the address and has a line table is searched.
  if (address < unit->low || address >= unit->high || !unit->has_line_table) return false;
  if (!unit->lines && !read_lines(st, unit)) return false;
  if (!unit->functions && unit->first_child && !read_functions(st, unit)) return false;
  bool found = false;
  for (uint32_t i = 0; i + 1 < unit->line_count; i++)
    if (unit->lines[i].address <= address && address < unit->lines[i + 1].address) {
      *file_name = unit->name;
      *line = unit->lines[i].line;
      found = true;
      break;
    }
  // The result counts as found if either a line or a function matched, so the outputs can be
  // partly filled.
  for (dwarf1_function* f = unit->functions; f; f = f->next)
    if (f->low <= address && address < f->high) {
      *function = f->name;
      found = true;
      break;
    }
  return found;
}

bool dwarf1_nearest_line(quib* file, quib_symbol** symbols, quib_section* section, uint64_t offset,
                         const char** file_name, const char** function, uint32_t* line) {
  elf_file_data* data = elf_data(file);
  // The address is truncated to the 32 bits the DWARF 1 ranges use.
  uint32_t address = static_cast<uint32_t>(offset + section->vma);
  *file_name = nullptr;
  *function = nullptr;
  *line = 0;
  dwarf1_state* st = data->dwarf1_info;
  if (!st) {
    st = static_cast<dwarf1_state*>(quib_pool_zalloc(file, sizeof(dwarf1_state)));
    if (!st) return false;
    // The state is stored before .debug is loaded. If the load fails, debug stays null and every
    // later call returns false through the branch below.
    data->dwarf1_info = st;
    st->file = file;
    // The symbols of the first call are kept and used for the lazy .line load on later calls.
    st->symbols = symbols;
    st->debug = load(file, ".debug", symbols, &st->debug_end);
    if (!st->debug) return false;
    st->position = st->debug;
  } else if (!st->debug) {
    return false;
  }
  // Units already read are tried first. The first unit whose range covers the address decides the
  // result, even when it finds nothing.
  for (dwarf1_unit* u = st->units; u; u = u->prev)
    if (u->low <= address && address < u->high)
      return dwarf1_unit_nearest_line(st, u, address, file_name, function, line);
  while (st->position && st->position < st->debug_end) {
    const uint8_t* at = st->position;
    dwarf1_die die;
    if (!dwarf1_parse_die(file, &die, at, st->debug_end)) return false;
    const uint8_t* next = sibling_of(st, die, at);
    // Without a sibling that leads forward the walk goes on past the DIE.
    st->position = next ? next : at + die.length;
    if (die.tag != TAG_compile_unit) continue;
    auto* u = static_cast<dwarf1_unit*>(quib_pool_zalloc(file, sizeof(dwarf1_unit)));
    if (!u) return false;
    u->name = die.name;
    u->low = die.low;
    u->high = die.high;
    u->has_line_table = die.has_line_table;
    u->line_offset = die.line_offset;
    const uint8_t* child = at + die.length;
    // A unit has children only when the bytes right after it are not its sibling. Without a
    // sibling, no child list is recorded.
    if (die.sibling && child < st->debug_end && child != st->debug + die.sibling) u->first_child = child;
    u->prev = st->units;
    st->units = u;
    // Parsing stops at the first new unit that covers the address; the remaining DIEs wait for a
    // later lookup.
    if (u->low <= address && address < u->high)
      return dwarf1_unit_nearest_line(st, u, address, file_name, function, line);
  }
  return false;
}

void dwarf1_release(quib*, dwarf1_state** state) {
  dwarf1_state* st = state ? *state : nullptr;
  if (!st) return;
  // The state itself is pool memory and stays. Unit and function names point into the freed .debug
  // buffer. Nulling debug makes later lookups on this state return false at once.
  free(st->debug);
  free(st->line);
  st->debug = st->line = nullptr;
}
