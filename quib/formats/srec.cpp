// Motorola S-records.  Reading scans the text once: each run of address-
// contiguous data records becomes a loadable section, the termination record
// gives the start address and symbolsrec's symbol lines become absolute
// symbols; contents are decoded again on demand.  Writing gathers one block per
// section write and emits them as S1/S2/S3 records when the file is closed.
#include "quib/formats/srec.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "quib/core/messages.h"
#include "quib/core/quib.h"
#include "quib/core/section.h"
#include "quib/core/symbol.h"
#include "support/chars.h"
#include "support/pool.h"

// Data bytes per written data record, read only by srec_emit_file, which clamps it to 1 through
// 253 minus the record type; with S3 records that is at most 250.
uint32_t srec_data_record_length = 16;
// When set, srec_op_write_section_contents sets record_type to 3 on every write, whatever the
// addresses.
bool srec_force_s3 = false;

namespace {

// One section write waiting for output: a pool copy of the bytes, the target address (lma plus
// offset divided by octets per byte), and the size in octets.
struct srec_data_block {
  srec_data_block* next;
  uint8_t* data;
  uint64_t address;
  uint64_t size;
};

// One definition from a symbolsrec symbol line, with its name copied into the pool; kept in
// reading order.
struct srec_symbol_node {
  srec_symbol_node* next;
  const char* name;
  uint64_t value;
};

// The data blocks stay sorted by address for writing. record_type only ever widens from 1 to 2 to
// 3. converted, once made, is handed out by every later symbol-table request.
struct srec_format_data {
  srec_data_block* head;
  srec_data_block* tail;
  uint32_t record_type;  // 1, 2 or 3: the data records written
  srec_symbol_node* symbols_head;
  srec_symbol_node* symbols_tail;
  quib_symbol* converted;  // made on the first symbol-table request
};

srec_format_data* format_of(quib* file) { return quib_format_data_as<srec_format_data>(file, QUIB_FLAVOUR_SREC); }

constexpr char upper_digits[] = "0123456789ABCDEF";

// Two characters as one byte; a non-digit decodes to junk that the checksum catches.
uint8_t hex_byte(const char* p) { return static_cast<uint8_t>((cc_hex_value(p[0]) << 4) + cc_hex_value(p[1])); }

// ---- reading ----

constexpr int end_of_file = -1;
// Both codes are negative, so next_char never confuses them with a byte value from 0 to 255.
constexpr int read_failed = -2;

// The scan tells a clean end of file from a failed read by the error code a
// short read leaves behind; the scan starts with a clear code for that.
int after_short_read() {
  quib_error code = quib_error_code();
  if (code == QUIB_ERR_NONE || code == QUIB_ERR_FILE_TRUNCATED) {
    quib_set_error(QUIB_ERR_FILE_TRUNCATED);
    return end_of_file;
  }
  return read_failed;
}

// Returns the byte read, or end_of_file or read_failed.
int next_char(quib* file) {
  uint8_t c;
  if (quib_io_read(&c, 1, file) == 1) return c;
  return after_short_read();
}

// Callers see false for any short read; the error code left behind tells a truncated file from a
// failed read.
bool read_exact(quib* file, void* buffer, uint64_t count) {
  if (quib_io_read(buffer, count, file) == static_cast<int64_t>(count)) return true;
  after_short_read();
  return false;
}

// A printable character is shown as itself, any other as a backslash and three octal digits (byte
// 7 becomes "\007"), so text never needs more than five characters.
bool unexpected_character(quib* file, int32_t line, int c) {
  char text[8];
  if (cc_is_print(static_cast<char>(c)))
    snprintf(text, sizeof text, "%c", c);
  else
    snprintf(text, sizeof text, "\\%03o", static_cast<unsigned>(static_cast<unsigned char>(c)));
  return _quib_fail(QUIB_ERR_BAD_VALUE, "%pB:%d: unexpected character `%s' in S-record file", file, line, text);
}

// Copies the terminator as well; returns null if the pool allocation fails.
char* pool_string(quib* file, const std::string& text) {
  char* copy = static_cast<char*>(quib_pool_alloc(file, text.size() + 1));
  if (copy) memcpy(copy, text.c_str(), text.size() + 1);
  return copy;
}

// Appends at the tail to keep reading order. symbol_count grows here, and check_format uses it to
// set QUIB_F_HAS_SYMS.
bool add_symbol(quib* file, const std::string& name, uint64_t value) {
  srec_format_data* fd = format_of(file);
  auto* node = static_cast<srec_symbol_node*>(quib_pool_alloc(file, sizeof(srec_symbol_node)));
  if (!node) return false;
  node->next = nullptr;
  node->name = pool_string(file, name);
  if (!node->name) return false;
  node->value = value;
  if (fd->symbols_tail)
    fd->symbols_tail->next = node;
  else
    fd->symbols_head = node;
  fd->symbols_tail = node;
  file->symbol_count++;
  return true;
}

bool is_blank_or_tab(int c) { return c == ' ' || c == '\t'; }

// One symbol line (its first blank already read): definitions "name $value"
// separated by blanks, up to the end of the line.
bool scan_symbol_line(quib* file, int32_t* line) {
  // Starting with a blank only enters the skip loop; the caller has already consumed the real
  // first blank.
  int c = ' ';
  std::string name;
  name.reserve(10);
  for (;;) {
    while (is_blank_or_tab(c)) c = next_char(file);
    if (c < 0) return false;
    if (c == '\n') {
      ++*line;
      return true;
    }
    // A carriage return ends the line without counting it; the main scan then reads the '\n' and
    // counts it.
    if (c == '\r') return true;
    name.clear();
    while (c >= 0 && !cc_is_space(static_cast<char>(c))) {
      name.push_back(static_cast<char>(c));
      c = next_char(file);
    }
    while (is_blank_or_tab(c)) c = next_char(file);
    // The '$' before a value is optional, so "$1A" and "1A" both give 0x1A.
    if (c == '$') c = next_char(file);
    uint64_t value = 0;
    while (c >= 0 && cc_is_xdigit(static_cast<char>(c))) {
      value = (value << 4) + cc_hex_value(static_cast<char>(c));
      c = next_char(file);
    }
    // Reaching end of file inside a definition fails the scan, so a symbol line must end with a
    // line break.
    if (c < 0) return false;
    if (!add_symbol(file, name, value)) return false;
    // Another blank means another definition on the same line.
    if (is_blank_or_tab(c)) continue;
    if (c == '\n') {
      ++*line;
      return true;
    }
    if (c == '\r') return true;
    return unexpected_character(file, *line, c);
  }
}

// The address bytes of each record type.
uint32_t address_bytes(char type) {
  switch (type) {
    case '2':
    case '8':
      return 3;
    case '3':
    case '7':
      return 4;
    default:
      return 2;
  }
}

// For example, bytes 12 34 with count 2 give 0x1234.
uint64_t big_endian_value(const uint8_t* bytes, uint32_t count) {
  uint64_t value = 0;
  for (uint32_t i = 0; i < count; i++) value = (value << 8) | bytes[i];
  return value;
}

// The record's own checksum byte against the ones' complement of the sum of the
// count byte and every byte before the checksum.
bool checksum_ok(const uint8_t* bytes, uint32_t count) {
  // Worked example: for "S1030000FC", count is 3 and the sum is 3 + 0 + 0 = 3, so the checksum
  // must be 255 - 3 = 0xFC.
  uint32_t sum = count;
  for (uint32_t i = 0; i + 1 < count; i++) sum += bytes[i];
  return bytes[count - 1] == static_cast<uint8_t>(255 - (sum & 0xff));
}

bool bad_checksum(quib* file, int32_t line) {
  return _quib_fail(QUIB_ERR_BAD_VALUE, "%pB:%d: bad checksum in S-record file", file, line);
}

enum class record_result { next, done, failed };

// text and bytes are reused from record to record; text only grows. line counts newlines for
// messages.
struct scan_state {
  int32_t line = 1;
  quib_section* section = nullptr;  // the section data records are extending
  std::vector<char> text;
  std::vector<uint8_t> bytes;
};

// One record after its 'S', which stood at offset start.
record_result scan_record(quib* file, scan_state& s, int64_t start) {
  // header holds the type character and the two count digits. The type itself is not checked, so
  // unknown types reach the default case.
  char header[3];
  if (!read_exact(file, header, 3)) return record_result::failed;
  for (int i = 1; i < 3; i++)
    if (!cc_is_xdigit(header[i]))
      return unexpected_character(file, s.line, static_cast<unsigned char>(header[i])), record_result::failed;
  char type = header[0];
  uint32_t count = hex_byte(header + 1);
  // The count must cover at least the address and the checksum: 3 for S1, 4 for S2, 5 for S3.
  if (count < address_bytes(type) + 1)
    return _quib_fail(QUIB_ERR_BAD_VALUE, "%pB:%d: byte count %d too small", file, s.line, static_cast<int32_t>(count)),
           record_result::failed;
  if (s.text.size() < 2 * count) s.text.resize(2 * count);
  if (!read_exact(file, s.text.data(), 2 * count)) return record_result::failed;
  s.bytes.resize(count);
  for (uint32_t i = 0; i < count; i++) s.bytes[i] = hex_byte(&s.text[2 * i]);
  const uint8_t* bytes = s.bytes.data();

  // Header and count records end the current section, so data after them starts a new one. These
  // records are skipped without a checksum check.
  switch (type) {
    case '0':
    case '5':
      s.section = nullptr;
      return record_result::next;
    case '1':
    case '2':
    case '3': {
      uint32_t width = address_bytes(type);
      uint64_t address = big_endian_value(bytes, width);
      uint64_t size = count - width - 1;
      if (!checksum_ok(bytes, count)) {
        bad_checksum(file, s.line);
        return record_result::failed;
      }
      // Contiguity example: a section at vma 0x100 with size 0x10 absorbs a record addressed 0x110
      // and grows to size 0x20. A record at any other address starts a new section.
      if (s.section && address == s.section->vma + s.section->size) {
        s.section->size += size;
        return record_result::next;
      }
      char name_text[24];
      // Names follow the section count, so a file that already has two sections gets ".sec3".
      snprintf(name_text, sizeof name_text, ".sec%u", file->section_count + 1);
      char* name = pool_string(file, name_text);
      if (!name) return record_result::failed;
      quib_section* section =
          quib_section_add_with_flags(file, name, QUIB_SEC_ALLOC | QUIB_SEC_LOAD | QUIB_SEC_HAS_CONTENTS);
      if (!section) return record_result::failed;
      section->vma = address;
      section->lma = address;
      section->size = size;
      // filepos is the offset of the 'S', so gather_section can re-read from this first record.
      section->filepos = start;
      s.section = section;
      return record_result::next;
    }
    case '7':
    case '8':
    case '9':
      if (!checksum_ok(bytes, count)) {
        bad_checksum(file, s.line);
        return record_result::failed;
      }
      // The termination record gives the start address and ends the scan; anything after it is
      // never read.
      file->start_address = big_endian_value(bytes, address_bytes(type));
      return record_result::done;
    default:
      // Other types are passed over without resetting s.section, so data that follows them can
      // still extend the current section.
      return record_result::next;
  }
}

bool srec_scan_records(quib* file) {
  // The caller's error code is cleared so after_short_read can tell end of file apart, and
  // restored only on success; a failure leaves its own code set.
  quib_error entry_code = quib_error_code();
  quib_set_error(QUIB_ERR_NONE);
  if (quib_io_seek(file, 0, SEEK_SET) != 0) return false;
  scan_state s;
  for (;;) {
    int c = next_char(file);
    if (c == end_of_file) break;
    if (c == read_failed) return false;
    // Any other leading character, such as a symbol or name line, closes the current section.
    if (c != 'S' && c != '\r' && c != '\n') s.section = nullptr;
    switch (c) {
      case '\r':
        break;
      case '\n':
        s.line++;
        break;
      case '$':
        // The name line of a symbol block.
        do c = next_char(file);
        while (c >= 0 && c != '\n');
        if (c < 0) return false;
        s.line++;
        break;
      case ' ':
        if (!scan_symbol_line(file, &s.line)) return false;
        break;
      case 'S': {
        // The 'S' was just read, so one byte back from the current position is its offset.
        int64_t start = static_cast<int64_t>(quib_io_tell(file)) - 1;
        record_result r = scan_record(file, s, start);
        if (r == record_result::failed) return false;
        if (r == record_result::done) {
          quib_set_error(entry_code);
          return true;
        }
        break;
      }
      default:
        return unexpected_character(file, s.line, c);
    }
  }
  // Reaching end of file without a termination record still counts as success.
  quib_set_error(entry_code);
  return true;
}

// Plain S-records start with 'S' and three hex digits, symbolsrec with "$$".
quib_cleanup check_format(quib* file, bool symbols) {
  char start[4];
  if (quib_io_seek(file, 0, SEEK_SET) != 0) return nullptr;
  // A file shorter than four bytes is refused without setting QUIB_ERR_WRONG_FORMAT.
  if (quib_io_read(start, 4, file) != 4) return nullptr;
  bool ok = symbols ? start[0] == '$' && start[1] == '$'
                    : start[0] == 'S' && cc_is_xdigit(start[1]) && cc_is_xdigit(start[2]) && cc_is_xdigit(start[3]);
  if (!ok) {
    quib_set_error(QUIB_ERR_WRONG_FORMAT);
    return nullptr;
  }
  // If the scan fails, the new format data is released and the previous one restored, leaving the
  // file as it was.
  void* previous = file->format_data;
  if (!srec_op_set_format_object(file)) return nullptr;
  void* made = file->format_data;
  if (!srec_scan_records(file)) {
    quib_pool_release(file, made);
    file->format_data = previous;
    return nullptr;
  }
  if (file->symbol_count > 0) file->flags |= QUIB_F_HAS_SYMS;
  return _quib_no_cleanup;
}

// Gathers a section's bytes again from its records; false unless exactly its
// size is found.  What ended the section in the scan ends it here: a symbol or
// name line, a header, count or termination record, or a gap.  Records of
// other types are passed over as the scan passed over them.
bool gather_section(quib* file, quib_section* section, uint8_t* out) {
  // Reading restarts at the 'S' of the section's first record.
  if (quib_io_seek(file, section->filepos, SEEK_SET) != 0) return false;
  uint64_t gathered = 0;
  std::vector<char> text;
  for (;;) {
    char c;
    if (quib_io_read(&c, 1, file) != 1) break;
    if (c == '\r' || c == '\n') continue;
    if (c != 'S') break;
    char header[3];
    if (quib_io_read(header, 3, file) != 3) break;
    // Asserted rather than checked, because the scan already rejected records whose count digits
    // are not hex.
    quib_assert(cc_is_xdigit(header[1]) && cc_is_xdigit(header[2]));
    uint32_t count = hex_byte(header + 1);
    text.resize(2 * count);
    if (quib_io_read(text.data(), 2 * count, file) != static_cast<int64_t>(2 * count)) break;
    char type = header[0];
    if (type == '0' || type == '5' || type == '7' || type == '8' || type == '9') break;
    if (type != '1' && type != '2' && type != '3') continue;
    uint32_t width = address_bytes(type);
    if (count < width + 1) break;
    uint64_t address = 0;
    for (uint32_t i = 0; i < width; i++) address = (address << 8) | hex_byte(&text[2 * i]);
    // An address that does not follow the bytes already gathered is the gap that ended the section
    // in the scan.
    if (address != section->vma + gathered) break;
    uint64_t size = count - width - 1;
    // A file changed since it was scanned must not overrun the buffer.
    if (size > section->size - gathered) return false;
    for (uint64_t i = 0; i < size; i++) out[gathered + i] = hex_byte(&text[2 * (width + i)]);
    gathered += size;
  }
  // A short total means the file no longer holds what the scan found.
  return gathered == section->size;
}

// ---- writing ----

void put_hex_byte(std::string& out, uint8_t byte) {
  // For example, 0xA7 becomes "A7".
  out.push_back(upper_digits[byte >> 4]);
  out.push_back(upper_digits[byte & 15]);
}

bool write_text(quib* file, const std::string& text) {
  return quib_io_write(text.data(), text.size(), file) == static_cast<int64_t>(text.size());
}

// count is the address width, plus the data size, plus 1 for the checksum. A 16-byte S1 record
// gets 2 + 16 + 1 = 19, written "13". The address goes out most significant byte first, and each
// record ends with "\r\n".
bool srec_emit_record(quib* file, uint32_t type, uint64_t address, const uint8_t* data, uint64_t size) {
  uint32_t width = type == 2 || type == 8 ? 3 : type == 3 || type == 7 ? 4 : 2;
  std::string line = "S";
  line.push_back(static_cast<char>('0' + type));
  uint32_t count = static_cast<uint32_t>(width + size + 1);
  uint32_t sum = count & 0xff;
  put_hex_byte(line, static_cast<uint8_t>(count));
  for (uint32_t i = width; i-- > 0;) {
    auto byte = static_cast<uint8_t>(address >> (8 * i));
    sum += byte;
    put_hex_byte(line, byte);
  }
  for (uint64_t i = 0; i < size; i++) {
    sum += data[i];
    put_hex_byte(line, data[i]);
  }
  put_hex_byte(line, static_cast<uint8_t>(255 - (sum & 0xff)));
  line += "\r\n";
  return write_text(file, line);
}

// Writes a "$$ name" line, one "  name $hex" line per symbol and a closing "$$ " line, which the
// reader takes as name and symbol lines. Local labels, debugging symbols and symbols without an
// output section are left out. The address is value plus output_offset plus the output lma: 0x10 +
// 0x100 + 0x8000 gives $8110.
bool emit_symbol_block(quib* file) {
  const char* name = file->name ? file->name : "";
  if (!write_text(file, std::string("$$ ") + name + "\r\n")) return false;
  for (uint32_t i = 0; i < file->symbol_count; i++) {
    quib_symbol* symbol = file->symbols[i];
    if (!symbol || quib_symbol_is_local_label(file, symbol) || (symbol->flags & QUIB_SYM_DEBUGGING)) continue;
    quib_section* section = symbol->section;
    if (!section || !section->output_section) continue;
    uint64_t address = symbol->value + section->output_offset + section->output_section->lma;
    char value[24];
    snprintf(value, sizeof value, " $%llx\r\n", static_cast<unsigned long long>(address));
    if (!write_text(file, std::string("  ") + (symbol->name ? symbol->name : "") + value)) return false;
  }
  return write_text(file, "$$ \r\n");
}

bool srec_emit_file(quib* file, bool with_symbols) {
  srec_format_data* fd = format_of(file);
  if (!fd) {
    quib_set_error(QUIB_ERR_INVALID_OPERATION);
    return false;
  }
  if (with_symbols && file->symbol_count > 0 && file->symbols && !emit_symbol_block(file)) return false;
  const char* name = file->name ? file->name : "";
  size_t name_length = strnlen(name, 40);
  // The S0 header carries at most 40 bytes of the file name.
  if (!srec_emit_record(file, 0, 0, reinterpret_cast<const uint8_t*>(name), name_length)) return false;
  // The termination record pairs with the data records; a start address too
  // wide for the pair the data chose widens both rather than lose its top bytes.
  uint32_t type = fd->record_type;
  // For example, S1 data with start address 0x12345 becomes S2, with an S8 termination record.
  if (file->start_address > 0xffffff)
    type = 3;
  else if (file->start_address > 0xffff && type < 2)
    type = 2;
  uint64_t length = srec_data_record_length;
  if (length == 0) length = 1;
  // This keeps the count byte within 255: with S1 the limit is 252 (2 + 252 + 1 = 255), and with
  // S3 it is 250 (4 + 250 + 1).
  if (length > 253 - type) length = 253 - type;
  // Block addresses are in target units, while done counts octets; with 2 octets per byte, 32
  // octets into a block sit 16 addresses on.
  uint32_t octets = quib_file_octets_per_byte(file, nullptr);
  for (srec_data_block* block = fd->head; block; block = block->next) {
    for (uint64_t done = 0; done < block->size;) {
      uint64_t size = block->size - done < length ? block->size - done : length;
      if (!srec_emit_record(file, type, block->address + done / octets, block->data + done, size)) return false;
      done += size;
    }
  }
  // S1 pairs with S9, S2 with S8 and S3 with S7.
  return srec_emit_record(file, 10 - type, file->start_address, nullptr, 0);
}

}  // namespace

// ---- the vectors' operations ----

bool srec_op_set_format_object(quib* file) {
  // The zeroed allocation leaves every list empty; writes widen record_type from 1.
  auto* fd = static_cast<srec_format_data*>(quib_pool_zalloc(file, sizeof(srec_format_data)));
  if (!fd) return false;
  fd->record_type = 1;
  file->format_data = fd;
  return true;
}

quib_cleanup srec_op_check_format(quib* file) { return check_format(file, false); }
quib_cleanup symbolsrec_op_check_format(quib* file) { return check_format(file, true); }

bool srec_op_write_contents(quib* file) { return srec_emit_file(file, false); }
bool symbolsrec_op_write_contents(quib* file) { return srec_emit_file(file, true); }

bool srec_op_read_section_contents(quib* file, quib_section* section, void* buffer, uint64_t offset, uint64_t count) {
  // An empty read succeeds before any range check, even for a section of size zero.
  if (count == 0) return true;
  // The first test catches offset plus count wrapping past 64 bits.
  if (offset + count < offset || offset + count > section->size) {
    quib_set_error(QUIB_ERR_INVALID_OPERATION);
    return false;
  }
  // The section's format_data caches its decoded bytes after the first read. A failed gather
  // leaves the cache unset, so the next read gathers again.
  auto* kept = static_cast<uint8_t*>(section->format_data);
  if (!kept) {
    kept = static_cast<uint8_t*>(quib_pool_alloc(file, section->size));
    if (!kept) return false;
    if (!gather_section(file, section, kept)) return false;
    section->format_data = kept;
  }
  memcpy(buffer, kept + offset, count);
  return true;
}

bool srec_op_write_section_contents(quib* file, quib_section* section, const void* data, uint64_t offset,
                                    uint64_t count) {
  srec_format_data* fd = format_of(file);
  auto* block = static_cast<srec_data_block*>(quib_pool_alloc(file, sizeof(srec_data_block)));
  if (!block) return false;
  if (!fd) {
    quib_set_error(QUIB_ERR_INVALID_OPERATION);
    return false;
  }
  constexpr uint32_t loaded = QUIB_SEC_ALLOC | QUIB_SEC_LOAD;
  // Empty writes and writes to sections not both allocated and loaded are accepted and dropped.
  if (count == 0 || (section->flags & loaded) != loaded) return true;
  auto* copy = static_cast<uint8_t*>(quib_pool_alloc(file, count));
  if (!copy) return false;
  memcpy(copy, data, count);

  uint32_t octets = quib_file_octets_per_byte(file, section);
  // last is the highest target address written. Example: lma 0xFFF0, offset 0, count 0x20 and 1
  // octet per byte give 0x1000F, which is over 0xFFFF and selects S2.
  uint64_t last = section->lma + (offset + count) / octets - 1;
  if (srec_force_s3)
    fd->record_type = 3;
  else if (last <= 0xffff)
    ;
  else if (last <= 0xffffff && fd->record_type != 3)
    fd->record_type = 2;
  else
    fd->record_type = 3;

  block->next = nullptr;
  block->data = copy;
  block->address = section->lma + offset / octets;
  block->size = count;
  // A block at or above the tail's address is appended directly. Any other block goes before the
  // first block whose address is not below its own.
  if (fd->tail && block->address >= fd->tail->address) {
    fd->tail->next = block;
    fd->tail = block;
  } else if (!fd->head) {
    fd->head = fd->tail = block;
  } else {
    srec_data_block** link = &fd->head;
    while (*link && (*link)->address < block->address) link = &(*link)->next;
    block->next = *link;
    *link = block;
    if (!block->next) fd->tail = block;
  }
  return true;
}

int64_t srec_op_read_symtab(quib* file, quib_symbol** array) {
  srec_format_data* fd = format_of(file);
  // The symbols read from the file; an output's own symbols are not among them.
  uint32_t count = 0;
  // The array must hold count plus one entries for the closing null.
  for (srec_symbol_node* node = fd ? fd->symbols_head : nullptr; node; node = node->next) count++;
  // Every symbol becomes a global absolute symbol; the conversion happens once and the same
  // symbols are handed out on later calls.
  if (count > 0 && !fd->converted) {
    auto* symbols = static_cast<quib_symbol*>(quib_pool_alloc(file, uint64_t{count} * sizeof(quib_symbol)));
    if (!symbols) return -1;
    uint32_t i = 0;
    for (srec_symbol_node* node = fd->symbols_head; node; node = node->next, i++) {
      symbols[i] = quib_symbol{};
      symbols[i].owner = file;
      symbols[i].name = node->name;
      symbols[i].value = node->value;
      symbols[i].flags = QUIB_SYM_GLOBAL;
      symbols[i].section = quib_abs_section;
    }
    fd->converted = symbols;
  }
  for (uint32_t i = 0; i < count; i++) array[i] = &fd->converted[i];
  array[count] = nullptr;
  return count;
}

void srec_op_print_symbol(quib* file, FILE* stream, quib_symbol* symbol, int detail) {
  // The name-only detail prints just the name; any other prints the value and flags, the section
  // name padded to five, and the name.
  if (detail == QUIB_PRINT_SYMBOL_NAME) {
    fprintf(stream, "%s", symbol->name ? symbol->name : "");
    return;
  }
  quib_symbol_print_value_flags(file, stream, symbol);
  fprintf(stream, " %-5s %s", symbol->section ? symbol->section->name : "", symbol->name ? symbol->name : "");
}

bool srec_op_set_arch_mach(quib* file, int32_t arch, uint32_t machine) {
  // An unknown architecture is accepted directly; any other is set by number and can fail.
  if (arch == QUIB_ARCH_UNKNOWN) {
    file->arch = &quib_arch_unknown;
    return true;
  }
  return quib_arch_set_by_number(file, arch, machine);
}
