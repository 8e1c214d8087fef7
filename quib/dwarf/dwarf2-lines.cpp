// DWARF 2-5 line programs: the header with its directory and file tables, the
// state machine that turns opcodes into rows, rows kept in address order per
// sequence, sequences sorted and made disjoint once, and the two bisection
// searches (sequence, then row) that answer an address.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "quib/core/messages.h"
#include "quib/dwarf/dwarf2-internal.h"

namespace {

// Decodes a unit's line program into rows grouped by sequence, and answers which file and line an
// address falls in. dwarf_decode_line_table reads the header and the directory and file tables,
// then runs the opcodes and hands each row to dwarf_add_line_row. That function keeps each
// sequence's rows in ascending order, in a list linked back from the sequence's last row.
// finish_sequences then turns the heap sequence list into one sorted, disjoint pool array.
// dwarf_line_of_address bisects that array, then bisects the rows of the sequence it finds.
bool sorts_after(const dwarf_line_row* a, const dwarf_line_row* b) {
  return a->address > b->address || (a->address == b->address && a->op_index > b->op_index);
}

// Frees the heap sequence list as dwarf_add_line_row builds it; after finish_sequences the
// sequences are a pool array instead.
void free_sequence_list(dwarf_line_table* table) {
  for (dwarf_line_sequence* s = table->sequences; s;) {
    dwarf_line_sequence* prev = s->prev;
    free(s);
    s = prev;
  }
  table->sequences = nullptr;
  table->sequence_count = 0;
}

// A name is absolute when it starts with a slash or backslash, or with a drive letter such as C:;
// an empty name is relative.
bool is_absolute(const char* name) { return name[0] == '/' || name[0] == '\\' || (name[0] && name[1] == ':'); }

// Joins the parts with '/' into a new heap string. The size counts each part plus one separator
// byte, and one byte more: {"/src", "a.c"} takes 1 + 5 + 4 = 10 bytes for the 9 of "/src/a.c" and
// its NUL.
char* join(std::initializer_list<const char*> parts) {
  size_t length = 1;
  for (const char* p : parts) length += strlen(p) + 1;
  auto* out = static_cast<char*>(quib_heap_alloc(length));
  if (!out) return nullptr;
  out[0] = 0;
  bool first = true;
  for (const char* p : parts) {
    if (!first) strcat(out, "/");
    strcat(out, p);
    first = false;
  }
  return out;
}

char* copy_string(const char* s) {
  size_t n = strlen(s) + 1;
  auto* out = static_cast<char*>(quib_heap_alloc(n));
  if (out) memcpy(out, s, n);
  return out;
}

// The array grows by 5 whenever the count is a multiple of 5, 0 included, so its room is the count
// rounded up to such a multiple. The name pointer is stored, not copied.
bool add_dir(dwarf_line_table* table, const char* name) {
  if (table->dir_count % 5 == 0) {
    auto* grown = static_cast<const char**>(quib_heap_realloc(table->dirs, (table->dir_count + 5) * sizeof(char*)));
    if (!grown) return false;
    table->dirs = grown;
  }
  table->dirs[table->dir_count++] = name;
  return true;
}

bool add_file(dwarf_line_table* table, const char* name, uint32_t dir, uint32_t time, uint32_t size) {
  if (table->file_count % 5 == 0) {
    auto* grown = static_cast<dwarf_file_entry*>(
        quib_heap_realloc(table->files, (table->file_count + 5) * sizeof(dwarf_file_entry)));
    if (!grown) return false;
    table->files = grown;
  }
  table->files[table->file_count++] = dwarf_file_entry{name, dir, time, size};
  return true;
}

enum entry_kind { ENTRY_DIRECTORY, ENTRY_FILE };

// Reads one DWARF 5 entry list: a count of (content type, form) pairs, then the number of entries,
// then each entry laid out by those pairs, which are reread from formats for every entry. The
// path, directory index, timestamp and size are kept, an MD5 is read and dropped, and an unknown
// content type fails.
bool read_entry_formats(dwarf_comp_unit* unit, const uint8_t*& p, const uint8_t* end, dwarf_line_table* table,
                        entry_kind kind) {
  uint8_t format_count = p < end ? *p++ : 0;
  const uint8_t* formats = p;
  for (uint32_t i = 0; i < format_count; i++) {
    dwarf_read_uleb(p, end);
    dwarf_read_uleb(p, end);
  }
  uint64_t data_count = dwarf_read_uleb(p, end);
  if (format_count == 0) {
    if (data_count == 0) return true;
    return _quib_fail(QUIB_ERR_BAD_VALUE, "DWARF error: zero format count");
  }
  if (data_count > static_cast<uint64_t>(end - p))
    return _quib_fail(QUIB_ERR_BAD_VALUE, "DWARF error: data count (%llx) larger than buffer size",
                      static_cast<unsigned long long>(data_count));
  for (uint64_t n = 0; n < data_count; n++) {
    const char* name = nullptr;
    uint32_t dir = 0, time = 0, size = 0;
    const uint8_t* f = formats;
    for (uint32_t i = 0; i < format_count; i++) {
      uint64_t content = dwarf_read_uleb(f, end);
      uint32_t form = static_cast<uint32_t>(dwarf_read_uleb(f, end));
      uint32_t* number = nullptr;
      bool takes_string = false;
      switch (content) {
        case DW_LNCT_path:
          takes_string = true;
          break;
        case DW_LNCT_directory_index:
          number = &dir;
          break;
        case DW_LNCT_timestamp:
          number = &time;
          break;
        case DW_LNCT_size:
          number = &size;
          break;
        case DW_LNCT_MD5:
          break;
        default:
          return _quib_fail(QUIB_ERR_BAD_VALUE, "DWARF error: unknown format content type %llu",
                            static_cast<unsigned long long>(content));
      }
      dwarf_attribute attr{};
      p = dwarf_read_attribute(&attr, form, 0, unit, p, end);
      if (!p) return false;
      // Values are kept by form: a path only from a string form, a number only from a data form.
      // Any other form is read and ignored.
      switch (form) {
        case DW_FORM_string:
        case DW_FORM_line_strp:
        case DW_FORM_strp:
        case DW_FORM_strx:
        case DW_FORM_strx1:
        case DW_FORM_strx2:
        case DW_FORM_strx3:
        case DW_FORM_strx4:
          if (takes_string) name = attr.str;
          break;
        case DW_FORM_data1:
        case DW_FORM_data2:
        case DW_FORM_data4:
        case DW_FORM_data8:
        case DW_FORM_udata:
          if (number) *number = static_cast<uint32_t>(attr.u);
          break;
        default:
          break;
      }
    }
    bool ok = kind == ENTRY_DIRECTORY ? add_dir(table, name) : add_file(table, name, dir, time, size);
    if (!ok) return false;
  }
  return true;
}

// The operation advance of the state machine.
struct line_state {
  uint64_t address;
  uint32_t op_index;
  uint32_t min_inst_length;
  uint32_t max_ops;
  // With several operations per instruction, op_index carries into the address. For example, with
  // 4-byte instructions of 3 operations, op_index 2 advanced by 5 makes 7, so the address moves 4
  // * (7 / 3) = 8 and op_index becomes 1.
  void advance(uint64_t amount) {
    if (max_ops == 1) {
      address += min_inst_length * amount;
    } else {
      address += min_inst_length * ((op_index + amount) / max_ops);
      op_index = static_cast<uint32_t>((op_index + amount) % max_ops);
    }
  }
};

// The sequences as one sorted, disjoint pool array.
bool finish_sequences(dwarf_line_table* table) {
  // Copies the list into a pool array, freeing each node, and sorts it by start. For a shared
  // start the longer sequence comes first, then list position decides. A sequence ending at or
  // before the last kept end is then dropped, and one starting before that end is trimmed to start
  // there. For example, [0x100, 0x200), [0x150, 0x1c0) and [0x180, 0x300) keep [0x100, 0x200) and
  // [0x200, 0x300). On allocation failure the list is freed.
  uint32_t n = table->sequence_count;
  if (n == 0) return true;
  auto* array = static_cast<dwarf_line_sequence*>(quib_pool_zalloc(table->file, n * sizeof(dwarf_line_sequence)));
  if (!array) {
    free_sequence_list(table);
    return false;
  }
  uint32_t i = 0;
  for (dwarf_line_sequence* s = table->sequences; s && i < n;) {
    array[i] = *s;
    array[i].prev = nullptr;
    array[i].count = i;
    i++;
    dwarf_line_sequence* prev = s->prev;
    free(s);
    s = prev;
  }
  table->sequences = nullptr;
  std::sort(array, array + i, [](const dwarf_line_sequence& a, const dwarf_line_sequence& b) {
    if (a.low != b.low) return a.low < b.low;
    if (a.last->address != b.last->address) return a.last->address > b.last->address;
    if (a.last->op_index != b.last->op_index) return a.last->op_index > b.last->op_index;
    return a.count < b.count;
  });
  uint32_t kept = 1;
  uint64_t last_high = array[0].last->address;
  for (uint32_t k = 1; k < i; k++) {
    if (array[k].low < last_high) {
      if (array[k].last->address <= last_high) continue;
      array[k].low = last_high;
    }
    last_high = array[k].last->address;
    array[kept].low = array[k].low;
    array[kept].last = array[k].last;
    kept++;
  }
  // rows stays null until dwarf_line_of_address first searches the sequence.
  for (uint32_t k = 0; k < kept; k++) {
    array[k].rows = nullptr;
    array[k].count = 0;
  }
  table->sequences = array;
  table->sequence_count = kept;
  return true;
}

}  // namespace

// Frees only the heap directory and file arrays; the table, its rows and the finished sequence
// array are pool memory.
void dwarf_free_line_table(dwarf_line_table* table) {
  if (!table) return;
  free(table->dirs);
  free(table->files);
  table->dirs = nullptr;
  table->files = nullptr;
  table->dir_count = table->file_count = 0;
}

// Builds a heap path that the caller frees. Before DWARF 5, file and directory numbers count from
// 1 and directory 0 means none; with use_dir_and_file_0, both count from 0. A bad number or a
// nameless entry gives "<unknown>". A relative name gets its directory in front, and a relative or
// missing directory gets the compilation directory. For example, in version 4, file 2 in directory
// 1 "src" with comp_dir "/b" gives "/b/src/" followed by the name.
char* dwarf_file_name(const dwarf_line_table* table, uint64_t number) {
  if (!table->use_dir_and_file_0) {
    if (number == 0) return copy_string("<unknown>");
    number--;
  }
  if (number >= table->file_count) {
    _quib_report("DWARF error: mangled line number section (bad file number)");
    return copy_string("<unknown>");
  }
  const dwarf_file_entry& entry = table->files[number];
  if (!entry.name) return copy_string("<unknown>");
  if (is_absolute(entry.name)) return copy_string(entry.name);
  const char* dir = nullptr;
  uint64_t d = entry.dir;
  // Directory 0 becomes an index past any table, so only comp_dir is used.
  if (!table->use_dir_and_file_0) d = d == 0 ? ~uint64_t{0} : d - 1;
  if (d < table->dir_count) dir = table->dirs[d];
  if (dir) {
    if (is_absolute(dir) || !table->comp_dir) return join({dir, entry.name});
    return join({table->comp_dir, dir, entry.name});
  }
  if (table->comp_dir) return join({table->comp_dir, entry.name});
  return copy_string(entry.name);
}

// A sequence's rows form a list from its last row back through prev, ascending by address and then
// op_index. A row repeating the last row's address, op_index and end flag replaces that row. An
// end-sequence row goes last and closes the sequence. local_head marks where the previous
// out-of-order row went, so a run of such rows is placed without a walk.
bool dwarf_add_line_row(dwarf_line_table* table, uint64_t address, uint8_t op_index, const char* file_name,
                        uint32_t line, uint32_t column, uint32_t discriminator, bool end_sequence) {
  auto* row = static_cast<dwarf_line_row*>(quib_pool_zalloc(table->file, sizeof(dwarf_line_row)));
  if (!row) return false;
  row->address = address;
  row->op_index = op_index;
  row->line = line;
  row->column = column;
  row->discriminator = discriminator;
  row->end_sequence = end_sequence;
  dwarf_line_sequence* seq = table->sequences;
  if (file_name && *file_name) {
    // Consecutive rows nearly always share their file: they share its copy too.
    const dwarf_line_row* near = seq ? seq->last : nullptr;
    if (near && near->file_name && strcmp(near->file_name, file_name) == 0) {
      row->file_name = near->file_name;
    } else {
      size_t n = strlen(file_name) + 1;
      auto* copy = static_cast<char*>(quib_pool_alloc(table->file, n));
      if (!copy) return false;
      memcpy(copy, file_name, n);
      row->file_name = copy;
    }
  }
  if (seq && seq->last->address == address && seq->last->op_index == op_index &&
      seq->last->end_sequence == end_sequence) {
    row->prev = seq->last->prev;
    // The replaced row may be the hint, so the hint moves to its replacement.
    if (table->local_head == seq->last) table->local_head = row;
    seq->last = row;
    return true;
  }
  // The table's first row, or a row after an end-sequence row, opens a new heap sequence.
  if (!seq || seq->last->end_sequence) {
    auto* fresh = static_cast<dwarf_line_sequence*>(quib_heap_zalloc(sizeof(dwarf_line_sequence)));
    if (!fresh) return false;
    fresh->low = address;
    fresh->prev = seq;
    fresh->last = row;
    fresh->count = table->sequence_count;
    table->sequences = fresh;
    table->sequence_count++;
    table->local_head = row;
    return true;
  }
  if (end_sequence || sorts_after(row, seq->last)) {
    row->prev = seq->last;
    seq->last = row;
    if (!table->local_head) table->local_head = row;
    return true;
  }
  dwarf_line_row* head = table->local_head;
  // The row fits right below the hint, between the hint and the row before it.
  if (head && !sorts_after(row, head) && (!head->prev || sorts_after(row, head->prev))) {
    row->prev = head->prev;
    head->prev = row;
    if (address < seq->low) seq->low = address;
    return true;
  }
  // Otherwise the code walks down from the last row to the pair with lower < row <= upper. When no
  // such pair exists, the row goes below the first row and becomes first. The hint moves to the
  // row just above it.
  dwarf_line_row* upper = seq->last;
  dwarf_line_row* lower = upper->prev;
  while (lower) {
    if (!sorts_after(row, upper) && sorts_after(row, lower)) break;
    upper = lower;
    lower = lower->prev;
  }
  table->local_head = upper;
  row->prev = upper->prev;
  upper->prev = row;
  if (address < seq->low) seq->low = address;
  return true;
}

// Decodes the program at the unit's line offset into a new pool table, or returns the file's
// existing table when the offset is 0 and one exists. Each sequence also adds its span to the
// unit's ranges and to the file's address trie.
dwarf_line_table* dwarf_decode_line_table(dwarf_comp_unit* unit) {
  dwarf_debug_file* df = unit->debug_file;
  if (unit->line_offset == 0 && df->shared_line_table) return df->shared_line_table;
  quib* file = unit->file;
  if (!dwarf_read_section(df->file, unit->state->names[DWARF_SEC_LINE], df->symbols, unit->line_offset, &df->line))
    return nullptr;
  if (df->line.size < 16)
    return _quib_fail(QUIB_ERR_BAD_VALUE, "DWARF error: line info section is too small (%lld)",
                      static_cast<long long>(df->line.size)),
           nullptr;
  const uint8_t* section_end = df->line.data + df->line.size;
  const uint8_t* p = df->line.data + unit->line_offset;
  auto bad_version = [](uint32_t v) {
    return _quib_fail(QUIB_ERR_BAD_VALUE, "DWARF error: unhandled .debug_line version %d", static_cast<int32_t>(v)),
           nullptr;
  };
  if (section_end - p < 4) return bad_version(0);
  uint64_t length = dwarf_read_bytes(file, p, section_end, 4);
  uint32_t offset_size = 4;
  // A length of 0xffffffff marks the 64-bit format, with the real length in the next 8 bytes. A
  // length of 0 is accepted only with 8-byte addresses; offsets are then 8 bytes, and the length
  // is read from the next 4.
  if (length == 0xffffffff) {
    offset_size = 8;
    length = dwarf_read_bytes(file, p, section_end, 8);
  } else if (length == 0) {
    if (unit->addr_size != 8 || section_end - p < 4) return bad_version(0);
    offset_size = 8;
    length = dwarf_read_bytes(file, p, section_end, 4);
  }
  uint64_t left = static_cast<uint64_t>(section_end - p);
  if (length > left)
    return _quib_fail(QUIB_ERR_BAD_VALUE,
                      "DWARF error: line info data is bigger (%#llx) than the space remaining in the section (%#lx)",
                      static_cast<unsigned long long>(length), static_cast<uint32_t>(left)),
           nullptr;
  if (length < 2) return bad_version(0);
  const uint8_t* end = p + length;
  uint32_t version = static_cast<uint32_t>(dwarf_read_bytes(file, p, end, 2));
  if (version < 2 || version > 5) return bad_version(version);
  // Counts the fixed bytes after the version. Version 5 has the address and segment selector
  // sizes, the header length and six one-byte fields. Version 4 lacks the first two, and versions
  // 2 and 3 also lack the maximum operations count. With 4-byte offsets that is 12, 10 or 9 bytes,
  // and more must follow.
  uint64_t need = version >= 5 ? 8 + offset_size : version == 4 ? 6 + offset_size : 5 + offset_size;
  if (static_cast<uint64_t>(end - p) <= need)
    return _quib_fail(QUIB_ERR_BAD_VALUE, "DWARF error: ran out of room reading prologue"), nullptr;
  if (version >= 5) {
    dwarf_read_bytes(file, p, end, 1);
    uint32_t selector = static_cast<uint32_t>(dwarf_read_bytes(file, p, end, 1));
    if (selector != 0)
      return _quib_fail(QUIB_ERR_BAD_VALUE, "DWARF error: line info unsupported segment selector size %u", selector),
             nullptr;
  }
  // The header length is skipped; the tables are read in place.
  dwarf_read_bytes(file, p, end, offset_size);
  line_state sm{};
  sm.min_inst_length = static_cast<uint32_t>(dwarf_read_bytes(file, p, end, 1));
  sm.max_ops = 1;
  if (version >= 4) {
    sm.max_ops = static_cast<uint32_t>(dwarf_read_bytes(file, p, end, 1));
    if (sm.max_ops == 0)
      return _quib_fail(QUIB_ERR_BAD_VALUE, "DWARF error: invalid maximum operations per instruction"), nullptr;
  }
  dwarf_read_bytes(file, p, end, 1);
  int32_t line_base = static_cast<int8_t>(dwarf_read_bytes(file, p, end, 1));
  uint32_t line_range = static_cast<uint32_t>(dwarf_read_bytes(file, p, end, 1));
  const uint8_t* base_byte = p;
  uint32_t opcode_base = static_cast<uint32_t>(dwarf_read_bytes(file, p, end, 1));
  // The opcode_base - 1 standard opcode lengths follow the opcode_base byte, and at least one more
  // byte must follow them.
  if (base_byte + opcode_base >= end)
    return _quib_fail(QUIB_ERR_BAD_VALUE, "DWARF error: ran out of room reading opcodes"), nullptr;
  auto* opcode_lengths = static_cast<uint8_t*>(quib_pool_zalloc(file, opcode_base ? opcode_base : 1));
  if (!opcode_lengths) return nullptr;
  opcode_lengths[0] = 1;
  for (uint32_t i = 1; i < opcode_base; i++) opcode_lengths[i] = *p++;

  auto* table = static_cast<dwarf_line_table*>(quib_pool_zalloc(file, sizeof(dwarf_line_table)));
  if (!table) return nullptr;
  table->file = file;
  table->comp_dir = unit->comp_dir;
  auto fail = [&](const char* message) {
    free_sequence_list(table);
    dwarf_free_line_table(table);
    if (message) _quib_fail(QUIB_ERR_BAD_VALUE, message);
    return nullptr;
  };
  if (version >= 5) {
    table->use_dir_and_file_0 = true;
    if (!read_entry_formats(unit, p, end, table, ENTRY_DIRECTORY) ||
        !read_entry_formats(unit, p, end, table, ENTRY_FILE))
      return fail(nullptr);
  } else {
    // Before version 5, each table is a run of strings ended by an empty one, which reads as null.
    for (;;) {
      const char* dir = dwarf_read_string(p, end);
      if (!dir) break;
      if (!add_dir(table, dir)) return fail(nullptr);
    }
    for (;;) {
      const char* name = dwarf_read_string(p, end);
      if (!name) break;
      uint32_t dir = static_cast<uint32_t>(dwarf_read_uleb(p, end));
      uint32_t time = static_cast<uint32_t>(dwarf_read_uleb(p, end));
      uint32_t size = static_cast<uint32_t>(dwarf_read_uleb(p, end));
      if (!add_file(table, name, dir, time, size)) return fail(nullptr);
    }
  }

  while (p < end) {
    sm.address = 0;
    sm.op_index = 0;
    char* file_name = table->file_count ? dwarf_file_name(table, table->use_dir_and_file_0 ? 0 : 1) : nullptr;
    uint32_t line = 1, column = 0, discriminator = 0;
    uint64_t lowest = ~uint64_t{0}, highest = 0;
    bool end_sequence = false;
    auto add_row = [&](bool end_flag) {
      if (!dwarf_add_line_row(table, sm.address, static_cast<uint8_t>(sm.op_index), file_name, line, column,
                              discriminator, end_flag))
        return false;
      if (!end_flag) {
        lowest = std::min(lowest, sm.address);
        highest = std::max(highest, sm.address);
        // A discriminator applies to the next row only.
        discriminator = 0;
      }
      return true;
    };
    const char* error = nullptr;
    bool failed = false;
    while (!end_sequence && p < end && !failed) {
      uint8_t op = *p++;
      if (op >= opcode_base) {
        if (line_range == 0) {
          failed = true;
          break;
        }
        // A special opcode moves the address and the line, then adds a row. With opcode_base 13,
        // line_base -5 and line_range 14, opcode 75 gives 62, which means an advance of 62 / 14 =
        // 4 operations and a line step of -5 + 62 % 14 = +1.
        uint32_t adjusted = op - opcode_base;
        sm.advance(adjusted / line_range);
        line += static_cast<uint32_t>(line_base + static_cast<int32_t>(adjusted % line_range));
        failed = !add_row(false);
        continue;
      }
      switch (op) {
        case 0: {
          // The ULEB length is used only to skip the HP correlation payload, which is length - 1
          // bytes after the sub-opcode, clipped to the end.
          uint64_t ext_length = dwarf_read_uleb(p, end);
          if (p >= end) {
            error = "DWARF error: mangled line number section";
            failed = true;
            break;
          }
          uint8_t sub = *p++;
          switch (sub) {
            case DW_LNE_end_sequence:
              end_sequence = true;
              if (!dwarf_add_line_row(table, sm.address, static_cast<uint8_t>(sm.op_index), file_name, line, column,
                                      discriminator, true) ||
                  !dwarf_arange_add(unit, &unit->ranges, &df->trie_root, std::min(lowest, sm.address),
                                    std::max(highest, sm.address)))
                failed = true;
              break;
            case DW_LNE_set_address:
              sm.address = read_address(file, unit->addr_size, p, end);
              sm.op_index = 0;
              break;
            case DW_LNE_define_file: {
              const char* name = dwarf_read_string(p, end);
              uint32_t dir = static_cast<uint32_t>(dwarf_read_uleb(p, end));
              uint32_t time = static_cast<uint32_t>(dwarf_read_uleb(p, end));
              uint32_t size = static_cast<uint32_t>(dwarf_read_uleb(p, end));
              if (!add_file(table, name, dir, time, size)) failed = true;
              break;
            }
            case DW_LNE_set_discriminator:
              discriminator = static_cast<uint32_t>(dwarf_read_uleb(p, end));
              break;
            case DW_LNE_HP_source_file_correlation: {
              uint64_t skip = ext_length ? ext_length - 1 : 0;
              p = skip < static_cast<uint64_t>(end - p) ? p + skip : end;
              break;
            }
            default:
              error = "DWARF error: mangled line number section";
              failed = true;
              break;
          }
          break;
        }
        case DW_LNS_copy:
          failed = !add_row(false);
          break;
        case DW_LNS_advance_pc:
          sm.advance(dwarf_read_uleb(p, end));
          break;
        case DW_LNS_advance_line:
          line += static_cast<uint32_t>(dwarf_read_sleb(p, end));
          break;
        case DW_LNS_set_file: {
          uint64_t number = dwarf_read_uleb(p, end);
          // Rows already added hold their own pool copies of the name.
          free(file_name);
          file_name = dwarf_file_name(table, number);
          break;
        }
        case DW_LNS_set_column:
          column = static_cast<uint32_t>(dwarf_read_uleb(p, end));
          break;
        case DW_LNS_negate_stmt:
        case DW_LNS_set_basic_block:
          break;
        case DW_LNS_const_add_pc:
          if (line_range == 0) {
            failed = true;
            break;
          }
          // Advances as special opcode 255 would, but adds no row.
          sm.advance((255 - opcode_base) / line_range);
          break;
        case DW_LNS_fixed_advance_pc:
          if (end - p >= 2) {
            // Adds an unscaled 2-byte delta; with fewer than 2 bytes left, the program ends.
            sm.address += dwarf_read_bytes(file, p, end, 2);
          } else {
            p = end;
          }
          sm.op_index = 0;
          break;
        default:
          // Unknown standard opcodes are skipped using the header's operand count for them, one
          // ULEB each.
          for (uint32_t i = 0; i < opcode_lengths[op]; i++) dwarf_read_uleb(p, end);
          break;
      }
    }
    free(file_name);
    if (failed) return fail(error);
  }
  if (!finish_sequences(table)) {
    dwarf_free_line_table(table);
    return nullptr;
  }
  // Every unit with line offset 0 shares this table.
  if (unit->line_offset == 0) df->shared_line_table = table;
  return table;
}

// Bisects the sorted, disjoint sequences for one with low <= address < its end row's address,
// builds that sequence's row array on first search, then bisects the rows for the last one at or
// below address. A match on the end-sequence row or on the last row counts as no match. With no
// match, *file_name is set to null and false is returned; line and discriminator are left
// untouched.
bool dwarf_line_of_address(dwarf_line_table* table, uint64_t address, const char** file_name, uint32_t* line,
                           uint32_t* discriminator) {
  uint32_t low = 0, high = table->sequence_count;
  dwarf_line_sequence* seq = nullptr;
  while (low < high) {
    uint32_t mid = low + (high - low) / 2;
    dwarf_line_sequence* s = &table->sequences[mid];
    if (address < s->low)
      high = mid;
    else if (address >= s->last->address)
      low = mid + 1;
    else {
      seq = s;
      break;
    }
  }
  // A failed allocation leaves rows null, so this search finds nothing and the next one tries
  // again.
  if (seq && !seq->rows) {
    uint32_t n = 0;
    for (dwarf_line_row* r = seq->last; r; r = r->prev) n++;
    seq->rows = static_cast<dwarf_line_row**>(quib_pool_alloc(table->file, n * sizeof(dwarf_line_row*)));
    if (!seq->rows)
      seq = nullptr;
    else {
      uint32_t i = n;
      for (dwarf_line_row* r = seq->last; r; r = r->prev) seq->rows[--i] = r;
      seq->count = n;
    }
  }
  if (seq) {
    uint32_t lo = 0, hi = seq->count;
    while (lo < hi) {
      uint32_t mid = lo + (hi - lo) / 2;
      dwarf_line_row* r = seq->rows[mid];
      if (address < r->address)
        hi = mid;
      else if (mid + 1 >= seq->count || address >= seq->rows[mid + 1]->address)
        lo = mid + 1;
      else {
        if (!r->end_sequence && r != seq->last) {
          *file_name = r->file_name;
          *line = r->line;
          if (discriminator) *discriminator = r->discriminator;
          return true;
        }
        break;
      }
    }
  }
  *file_name = nullptr;
  return false;
}
