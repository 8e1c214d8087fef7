// Tektronix extended hex.  The whole file is read when it is recognised: data
// records fill an address-indexed store of 8 KiB chunks, section records give
// named ranges and symbol records symbols.  Section contents move between that
// store and callers; writing emits the store's non-empty 32-byte blocks, then
// one record per section and per symbol, then the end record.
#include "quib/formats/tekhex.h"

#include <array>
#include <cstring>
#include <string>

#include "quib/core/quib.h"
#include "quib/core/section.h"
#include "quib/core/symbol.h"
#include "quib/formats/data-blocks.h"
#include "support/chars.h"

namespace {

constexpr uint64_t chunk_size = 8192;
constexpr uint64_t block_size = 32;
constexpr uint64_t chunk_blocks = chunk_size / block_size;
// A record's length field counts the type, checksum and length characters too.
constexpr uint32_t header_length = 5;
constexpr uint32_t max_body_length = 254;

struct tekhex_chunk {
  uint8_t data[chunk_size];
  uint8_t block_used[chunk_blocks];  // a non-zero byte was stored in the block
  uint64_t base;                     // a multiple of chunk_size
  tekhex_chunk* next;
};

struct tekhex_symbol : quib_symbol {
  tekhex_symbol* previous;  // the symbol read before this one
};

struct tekhex_format_data {
  tekhex_symbol* symbols;  // newest first
  tekhex_chunk* chunks;    // newest first
  // The chunks by base address: open addressing over a power-of-two table,
  // kept at most half full, so that finding a chunk does not walk the list.
  tekhex_chunk** chunk_slots;
  uint64_t chunk_slot_count;
  uint64_t chunk_count;
};

tekhex_format_data* format_of(quib* file) { return quib_format_data_as<tekhex_format_data>(file, QUIB_FLAVOUR_TEKHEX); }

// The value every character counts for in a record's checksum.
constexpr std::array<uint8_t, 256> tekhex_init_tables() {
  std::array<uint8_t, 256> value{};
  for (int c = '0'; c <= '9'; c++) value[c] = static_cast<uint8_t>(c - '0');
  for (int c = 'A'; c <= 'Z'; c++) value[c] = static_cast<uint8_t>(c - 'A' + 10);
  value['$'] = 36;
  value['%'] = 37;
  value['.'] = 38;
  value['_'] = 39;
  for (int c = 'a'; c <= 'z'; c++) value[c] = static_cast<uint8_t>(c - 'a' + 40);
  return value;
}
constexpr std::array<uint8_t, 256> char_value = tekhex_init_tables();

constexpr char upper_digits[] = "0123456789ABCDEF";

// ---- the chunk store ----

uint64_t chunk_slot_of(const tekhex_format_data* fd, uint64_t base) {
  return ((base / chunk_size) * 0x9e3779b97f4a7c15ull >> 16) & (fd->chunk_slot_count - 1);
}

void chunk_table_put(tekhex_format_data* fd, tekhex_chunk* c) {
  uint64_t i = chunk_slot_of(fd, c->base);
  while (fd->chunk_slots[i]) i = (i + 1) & (fd->chunk_slot_count - 1);
  fd->chunk_slots[i] = c;
}

// Doubles the table (the old one stays in the pool until the file is closed).
bool chunk_table_grow(quib* file, tekhex_format_data* fd) {
  uint64_t count = fd->chunk_slot_count ? fd->chunk_slot_count * 2 : 64;
  auto* slots = static_cast<tekhex_chunk**>(quib_pool_zalloc(file, count * sizeof(tekhex_chunk*)));
  if (!slots) return false;
  fd->chunk_slots = slots;
  fd->chunk_slot_count = count;
  for (tekhex_chunk* c = fd->chunks; c; c = c->next) chunk_table_put(fd, c);
  return true;
}

tekhex_chunk* tekhex_find_chunk(quib* file, uint64_t address, bool create) {
  tekhex_format_data* fd = format_of(file);
  uint64_t base = address & ~(chunk_size - 1);
  if (fd->chunk_slot_count) {
    for (uint64_t i = chunk_slot_of(fd, base); fd->chunk_slots[i]; i = (i + 1) & (fd->chunk_slot_count - 1))
      if (fd->chunk_slots[i]->base == base) return fd->chunk_slots[i];
  }
  if (!create) return nullptr;
  if (2 * (fd->chunk_count + 1) > fd->chunk_slot_count && !chunk_table_grow(file, fd)) return nullptr;
  auto* c = static_cast<tekhex_chunk*>(quib_pool_zalloc(file, sizeof(tekhex_chunk)));
  if (!c) return nullptr;
  c->base = base;
  c->next = fd->chunks;
  fd->chunks = c;
  fd->chunk_count++;
  chunk_table_put(fd, c);
  return c;
}

// Moves bytes between a buffer and the store for consecutive addresses from
// start.  A zero byte is never stored, so it cannot overwrite an earlier one.
bool tekhex_move_contents(quib* file, uint64_t start, uint8_t* buffer, uint64_t count, bool writing) {
  tekhex_chunk* chunk = nullptr;
  bool looked = false;
  for (uint64_t i = 0; i < count; i++) {
    uint64_t address = start + i;
    uint64_t offset = address & (chunk_size - 1);
    if (!looked || offset == 0) {
      chunk = tekhex_find_chunk(file, address, false);
      looked = true;
    }
    if (!writing) {
      buffer[i] = chunk ? chunk->data[offset] : 0;
      continue;
    }
    if (buffer[i] == 0) continue;
    if (!chunk && !(chunk = tekhex_find_chunk(file, address, true))) return false;
    chunk->data[offset] = buffer[i];
    chunk->block_used[offset / block_size] = 1;
  }
  return true;
}

// ---- reading ----

struct body_cursor {
  const char* p;
  const char* end;
};

bool get_hex_digit(body_cursor& c, uint32_t* value) {
  if (c.p >= c.end || !cc_is_xdigit(*c.p)) return false;
  *value = cc_hex_value(*c.p++);
  return true;
}

// A digit count (0 standing for 16), then that many hex digits.
bool get_number(body_cursor& c, uint64_t* value) {
  uint32_t digits;
  if (!get_hex_digit(c, &digits)) return false;
  if (digits == 0) digits = 16;
  uint64_t v = 0;
  for (uint32_t i = 0; i < digits; i++) {
    uint32_t d;
    if (!get_hex_digit(c, &d)) return false;
    v = (v << 4) | d;
  }
  *value = v;
  return true;
}

// A length digit (0 standing for 16), then the characters, copied into the pool.
bool get_name(quib* file, body_cursor& c, char** name) {
  uint32_t length;
  if (!get_hex_digit(c, &length)) return false;
  if (length == 0) length = 16;
  if (static_cast<uint64_t>(c.end - c.p) < length) return false;
  char* copy = static_cast<char*>(quib_pool_alloc(file, length + 1));
  if (!copy) return false;
  memcpy(copy, c.p, length);
  copy[length] = '\0';
  c.p += length;
  *name = copy;
  return true;
}

bool parse_data(quib* file, body_cursor& c) {
  uint64_t address;
  if (!get_number(c, &address)) return false;
  uint8_t bytes[max_body_length / 2];
  uint32_t count = 0;
  while (c.p < c.end && *c.p && c.end - c.p >= 2) {
    if (!cc_is_xdigit(c.p[0]) || !cc_is_xdigit(c.p[1])) return false;
    bytes[count++] = static_cast<uint8_t>((cc_hex_value(c.p[0]) << 4) | cc_hex_value(c.p[1]));
    c.p += 2;
  }
  return tekhex_move_contents(file, address, bytes, count, true);
}

// The section a code or data symbol goes in: the record's section, marked as
// such, unless it is already of the other kind; then a second section of the
// same name, found or made once per record.
quib_section* kind_section(quib* file, quib_section* section, quib_section** second, uint32_t kind, uint32_t other) {
  // The shared standard sections are never marked.
  if (quib_is_std_section(section)) return section;
  if (!(section->flags & other)) {
    section->flags |= kind;
    return section;
  }
  if (!*second) {
    *second = quib_section_by_name_where(
        file, section->name, [](quib*, quib_section* s, void* first) { return s != first; }, section);
    if (!*second) *second = quib_section_add_with_flags(file, section->name, (section->flags & ~other) | kind);
  }
  return *second;
}

bool parse_symbol(quib* file, body_cursor& c, char type, quib_section* section, quib_section** second) {
  tekhex_format_data* fd = format_of(file);
  auto* ts = static_cast<tekhex_symbol*>(tekhex_op_new_symbol(file));
  if (!ts) return false;
  ts->previous = fd->symbols;
  fd->symbols = ts;
  file->symbol_count++;
  file->flags |= QUIB_F_HAS_SYMS;
  char* name;
  if (!get_name(file, c, &name)) return false;
  quib_symbol& symbol = *ts;
  symbol.name = name;
  symbol.flags = type <= '4' ? QUIB_SYM_GLOBAL : QUIB_SYM_LOCAL;
  symbol.section = section;
  switch (type) {
    case '2':
    case '6':
      symbol.section = quib_abs_section;
      break;
    case '3':
    case '7':
      symbol.section = kind_section(file, section, second, QUIB_SEC_CODE, QUIB_SEC_DATA);
      break;
    case '4':
    case '8':
      symbol.section = kind_section(file, section, second, QUIB_SEC_DATA, QUIB_SEC_CODE);
      break;
    default:
      break;
  }
  if (!symbol.section) return false;
  uint64_t address;
  if (!get_number(c, &address)) return false;
  symbol.value = address - section->vma;
  return true;
}

bool parse_section_record(quib* file, body_cursor& c) {
  char* name;
  if (!get_name(file, c, &name)) return false;
  quib_section* section = quib_section_by_name(file, name);
  if (!section) section = quib_section_make_or_find(file, name);
  if (!section) return false;
  quib_section* second = nullptr;
  while (c.p < c.end && *c.p) {
    char item = *c.p++;
    switch (item) {
      case '1': {
        uint64_t start, end;
        if (!get_number(c, &start) || !get_number(c, &end)) return false;
        if (quib_is_std_section(section)) return false;
        uint64_t size = end < start ? 0 : end - start;
        // Sizes are 32-bit quantities in this format; anything from 2 GiB up is corrupt.
        if (size >= 0x80000000u) return false;
        section->vma = start;
        section->lma = start;
        section->size = size;
        section->flags = QUIB_SEC_ALLOC | QUIB_SEC_LOAD | QUIB_SEC_HAS_CONTENTS;
        break;
      }
      case '0':
      case '2':
      case '3':
      case '4':
      case '6':
      case '7':
      case '8':
        if (!parse_symbol(file, c, item, section, &second)) return false;
        break;
      default:
        return false;
    }
  }
  return true;
}

bool tekhex_parse_record(quib* file, char type, const char* body, uint32_t length) {
  body_cursor c{body, body + length};
  switch (type) {
    case '6':
      return parse_data(file, c);
    case '3':
      return parse_section_record(file, c);
    default:
      return true;
  }
}

bool read_all(quib* file, void* buffer, uint64_t count) {
  return quib_io_read(buffer, count, file) == static_cast<int64_t>(count);
}

bool tekhex_first_pass(quib* file) {
  if (quib_io_seek(file, 0, SEEK_SET) != 0) return false;
  char body[max_body_length + 1];
  for (;;) {
    char c;
    do {
      if (!read_all(file, &c, 1)) return true;
    } while (c != '%');
    char header[header_length];
    if (!read_all(file, header, header_length)) return false;
    if (!cc_is_xdigit(header[0]) || !cc_is_xdigit(header[1])) return true;
    uint32_t length = (cc_hex_value(header[0]) << 4) | cc_hex_value(header[1]);
    uint32_t body_length = length - header_length;  // wraps for lengths below 5
    if (body_length > max_body_length) return false;
    if (!read_all(file, body, body_length)) return false;
    body[body_length] = '\0';
    if (!tekhex_parse_record(file, header[2], body, body_length)) return false;
  }
}

// ---- writing ----

void tekhex_put_number(std::string& out, uint64_t value) {
  auto v = static_cast<uint32_t>(value);
  uint32_t digits = 1;
  while (digits < 8 && (v >> (4 * digits)) != 0) digits++;
  out.push_back(upper_digits[digits]);
  for (uint32_t i = digits; i-- > 0;) out.push_back(upper_digits[(v >> (4 * i)) & 15]);
}

void put_name(std::string& out, const char* name) {
  size_t length = name ? strlen(name) : 0;
  if (length == 0) {
    out += "1$";
    return;
  }
  if (length > 16) length = 16;
  out.push_back(upper_digits[length & 15]);
  out.append(name, length);
}

void out(quib* file, char type, const std::string& body) {
  uint32_t length = static_cast<uint32_t>(body.size()) + header_length;
  char header[6] = {'%', upper_digits[(length >> 4) & 15], upper_digits[length & 15], type, 0, 0};
  uint32_t sum = char_value[static_cast<uint8_t>(header[1])] + char_value[static_cast<uint8_t>(header[2])] +
                 char_value[static_cast<uint8_t>(type)];
  for (char ch : body) sum += char_value[static_cast<uint8_t>(ch)];
  header[4] = upper_digits[(sum >> 4) & 15];
  header[5] = upper_digits[sum & 15];
  std::string line = body + "\n";
  if (quib_io_write(header, sizeof header, file) != static_cast<int64_t>(sizeof header) ||
      quib_io_write(line.data(), line.size(), file) != static_cast<int64_t>(line.size()))
    quib_abort("out");
}

// The symbol type character of a class letter; 0 for symbols this format
// cannot hold (common, indirect).  Undefined symbols have no address to give
// and are not asked for.
char symbol_type_of(const quib_symbol* symbol, char letter) {
  switch (letter) {
    case 'A':
      return '2';
    case 'D':
    case 'B':
    case 'O':
      return '4';
    case 'T':
      return '3';
    case 'a':
      return '6';
    case 'd':
    case 'b':
    case 'o':
      return '8';
    case 't':
      return '7';
    case 'C':
    case 'c':
    case 'I':
      return 0;
    default:
      break;
  }
  // Read-only, small-data, weak and the like: by scope and by what their section holds.
  bool global = !(symbol->flags & QUIB_SYM_LOCAL);
  if (quib_is_abs_section(symbol->section)) return global ? '2' : '6';
  if (symbol->section->flags & QUIB_SEC_CODE) return global ? '3' : '7';
  return global ? '4' : '8';
}

}  // namespace

// ---- the vector's operations ----

bool tekhex_op_set_format_object(quib* file) {
  auto* fd = static_cast<tekhex_format_data*>(quib_pool_zalloc(file, sizeof(tekhex_format_data)));
  if (!fd) return false;
  file->format_data = fd;
  return true;
}

quib_cleanup tekhex_op_check_format(quib* file) {
  char start[4];
  if (quib_io_seek(file, 0, SEEK_SET) != 0 || !read_all(file, start, 4)) return nullptr;
  if (start[0] != '%' || !cc_is_xdigit(start[1]) || !cc_is_xdigit(start[2]) || !cc_is_xdigit(start[3])) return nullptr;
  void* previous = file->format_data;
  if (!tekhex_op_set_format_object(file)) return nullptr;
  void* made = file->format_data;
  if (!tekhex_first_pass(file)) {
    quib_pool_release(file, made);
    file->format_data = previous;
    return nullptr;
  }
  return _quib_no_cleanup;
}

bool tekhex_op_read_section_contents(quib* file, quib_section* section, void* buffer, uint64_t offset, uint64_t count) {
  if (!(section->flags & (QUIB_SEC_ALLOC | QUIB_SEC_LOAD)) || !format_of(file)) return false;
  return tekhex_move_contents(file, section->vma + offset, static_cast<uint8_t*>(buffer), count, false);
}

bool tekhex_op_write_section_contents(quib* file, quib_section* section, const void* data, uint64_t offset,
                                      uint64_t count) {
  if (!format_of(file)) return false;
  // Bytes that are not loaded (.comment, debugging sections) are not part of the image.
  if (!_quib_data_section_loads(section)) return true;
  // Only stored, never changed: the move reads the buffer when writing.
  auto* bytes = static_cast<uint8_t*>(const_cast<void*>(data));
  return tekhex_move_contents(file, section->vma + offset, bytes, count, true);
}

bool tekhex_write_object_contents(quib* file) {
  tekhex_format_data* fd = format_of(file);
  if (!fd) {
    quib_set_error(QUIB_ERR_INVALID_OPERATION);
    return false;
  }
  for (tekhex_chunk* chunk = fd->chunks; chunk; chunk = chunk->next) {
    for (uint64_t block = 0; block < chunk_blocks; block++) {
      if (!chunk->block_used[block]) continue;
      std::string body;
      tekhex_put_number(body, chunk->base + block * block_size);
      for (uint64_t i = 0; i < block_size; i++) {
        uint8_t byte = chunk->data[block * block_size + i];
        body.push_back(upper_digits[byte >> 4]);
        body.push_back(upper_digits[byte & 15]);
      }
      out(file, '6', body);
    }
  }
  for (quib_section* s = file->first_section; s; s = s->next) {
    std::string body;
    put_name(body, s->name);
    body.push_back('1');
    tekhex_put_number(body, s->vma);
    tekhex_put_number(body, s->vma + s->size);
    out(file, '3', body);
  }
  for (uint32_t i = 0; file->symbols && i < file->symbol_count; i++) {
    quib_symbol* symbol = file->symbols[i];
    if (!symbol) continue;
    char letter = quib_symbol_class_letter(symbol);
    // Debugging symbols, and references that found no definition (an entry
    // symbol or -u name nothing defines): the format has no undefined symbol,
    // and the other image formats leave them out too.
    if (letter == '?' || quib_symbol_class_is_undefined(letter)) continue;
    char type = symbol_type_of(symbol, letter);
    if (!type) {
      quib_set_error(QUIB_ERR_WRONG_FORMAT);
      return false;
    }
    // A linked symbol's section is an input's: the record names where the
    // link placed it.  Symbols of sections the link left out go with them.
    quib_section* section = symbol->section;
    quib_section* placed = section->owner == file ? section : section->output_section;
    if (!placed || (quib_is_abs_section(placed) && !quib_is_abs_section(section))) continue;
    uint64_t offset = placed == section ? 0 : section->output_offset;
    std::string body;
    put_name(body, placed->name);
    body.push_back(type);
    put_name(body, symbol->name);
    tekhex_put_number(body, symbol->value + offset + placed->vma);
    out(file, '3', body);
  }
  static constexpr char end_record[] = "%0781010\n";
  constexpr int64_t end_length = sizeof end_record - 1;
  if (quib_io_write(end_record, end_length, file) != end_length) quib_abort("tekhex_write_object_contents");
  return true;
}

int64_t tekhex_op_read_symtab(quib* file, quib_symbol** array) {
  tekhex_format_data* fd = format_of(file);
  uint32_t count = 0;
  for (tekhex_symbol* s = fd ? fd->symbols : nullptr; s; s = s->previous) count++;
  // The list is newest first; the table is in reading order.
  uint32_t i = count;
  for (tekhex_symbol* s = fd ? fd->symbols : nullptr; s; s = s->previous) array[--i] = s;
  array[count] = nullptr;
  return count;
}

quib_symbol* tekhex_op_new_symbol(quib* file) {
  auto* ts = static_cast<tekhex_symbol*>(quib_pool_zalloc(file, sizeof(tekhex_symbol)));
  if (!ts) return nullptr;
  ts->owner = file;
  return ts;
}

void tekhex_op_print_symbol(quib* file, FILE* stream, quib_symbol* symbol, int detail) {
  const char* name = symbol->name ? symbol->name : "";
  if (detail == QUIB_PRINT_SYMBOL_NAME) {
    fprintf(stream, "%s", name);
  } else if (detail == QUIB_PRINT_SYMBOL_ALL) {
    quib_symbol_print_value_flags(file, stream, symbol);
    fprintf(stream, " %-5s %s", symbol->section ? symbol->section->name : "", name);
  }
}

bool tekhex_op_set_arch_mach(quib* file, int32_t arch, uint32_t machine) {
  return quib_arch_set_by_number(file, arch, machine) || arch == QUIB_ARCH_UNKNOWN;
}
