// Intel Hex: reading scans the records once, checks every checksum and makes
// one section per run of contiguous data records, whose bytes are decoded
// again when first asked for; writing emits the collected data blocks as
// records with the segment or linear base records they need.
#include "quib/formats/ihex.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include "quib/core/messages.h"
#include "quib/core/quib.h"
#include "quib/core/section.h"
#include "quib/formats/data-blocks.h"
#include "support/chars.h"

namespace {

// The values of a record's type field; scan rejects any type above IHEX_START_LINEAR, and
// ihex_op_check_format rejects a file whose first record has such a type.
enum : uint32_t {
  IHEX_DATA = 0,
  IHEX_END = 1,
  IHEX_SEGMENT = 2,
  IHEX_START_SEGMENT = 3,
  IHEX_LINEAR = 4,
  IHEX_START_LINEAR = 5,
};

// Data bytes per record that ihex_op_write_contents emits; a block's last record, and one cut at a
// 64 KiB boundary, carry fewer.
constexpr uint32_t chunk_size = 16;
constexpr uint32_t header_chars = 8;  // length, offset, type
// Every section scan creates gets these flags, so input sections count as allocated and loaded,
// with contents.
constexpr uint32_t section_flags = QUIB_SEC_ALLOC | QUIB_SEC_LOAD | QUIB_SEC_HAS_CONTENTS;

// Two hex characters, high digit first, become one byte value: "3A" gives 0x3a. hex_quad joins two
// pairs big-endian, so "1234" gives 0x1234.
uint32_t hex_pair(const char* p) { return cc_hex_value(p[0]) << 4 | cc_hex_value(p[1]); }
uint32_t hex_quad(const char* p) { return hex_pair(p) << 8 | hex_pair(p + 2); }

// The index of the first byte that is not a hex digit; count when there is none.
size_t first_non_hex(const char* p, size_t count) {
  size_t i = 0;
  while (i < count && cc_is_xdigit(p[i])) i++;
  return i;
}

// Reads count bytes; at an early end of file sets QUIB_ERR_FILE_TRUNCATED
// unless the read failed with its own error.
bool read_exactly(quib* file, void* buffer, uint64_t count) {
  int64_t n = quib_io_read(buffer, count, file);
  if (n == static_cast<int64_t>(count)) return true;
  if (n >= 0) quib_set_error(QUIB_ERR_FILE_TRUNCATED);
  return false;
}

// Reports a byte where a record or a hex digit should be.
bool unexpected_character(quib* file, int32_t line, char c) {
  // Printable bytes are shown as themselves, and others as a backslash and three octal digits, so
  // byte 7 becomes "\007"; the buffer holds those four characters and the terminator.
  char text[8];
  if (cc_is_print(c))
    snprintf(text, sizeof text, "%c", c);
  else
    snprintf(text, sizeof text, "\\%03o", static_cast<unsigned char>(c));
  return _quib_fail(QUIB_ERR_BAD_VALUE, "%pB:%d: unexpected character `%s' in Intel Hex file", file, line, text);
}

// Reads count characters that must all be hex digits.
bool read_hex(quib* file, char* buffer, size_t count, int32_t line) {
  if (!read_exactly(file, buffer, count)) return false;
  // The character reported is the first non-hex one in the buffer, which need not be the first
  // character read.
  size_t bad = first_non_hex(buffer, count);
  if (bad == count) return true;
  return unexpected_character(file, line, buffer[bad]);
}

// Every scan error goes to _quib_fail with the same bad-value error kind.
template <class... Args>
bool scan_error(const char* format, const Args&... args) {
  return _quib_fail(QUIB_ERR_BAD_VALUE, format, args...);
}

// One pass over the records: the sections and the start address.
bool scan(quib* file) {
  // The start address begins at 0, and start records add to it; an end record supplies it only
  // while it is still 0.
  file->start_address = 0;
  // A data record's address adds both bases to its offset. Each extended-address record replaces
  // only its own base.
  uint64_t segment_base = 0;
  uint64_t linear_base = 0;
  // This is the section the latest data records are growing. Any address or start record ends the
  // run, so only data records lie between a section's first record and its last, which
  // ihex_read_section relies on when it decodes them again from filepos.
  quib_section* building = nullptr;
  uint32_t line = 1;
  // The buffer is reused across records and only ever grows, so a long record's buffer also serves
  // later, shorter ones.
  std::vector<char> payload;
  for (;;) {
    char c;
    int64_t n = quib_io_read(&c, 1, file);
    if (n < 0) return false;
    if (n == 0) return true;  // the end of the file between records
    // CR and LF between records are skipped; only LF advances the line number used in messages.
    if (c == '\r') continue;
    if (c == '\n') {
      line++;
      continue;
    }
    if (c != ':') return unexpected_character(file, static_cast<int32_t>(line), c);
    // The colon has just been read, so the record starts one byte before the current position; a
    // new section takes this as its filepos.
    int64_t record_position = static_cast<int64_t>(quib_io_tell(file)) - 1;
    char header[header_chars];
    if (!read_hex(file, header, header_chars, static_cast<int32_t>(line))) return false;
    uint32_t length = hex_pair(header);
    uint32_t offset = hex_quad(header + 2);
    uint32_t type = hex_pair(header + 6);
    // Each data byte takes two characters, and the checksum adds two more; a record of length 0
    // still has its checksum read.
    size_t chars = size_t{length} * 2 + 2;
    if (payload.size() < chars) payload.resize(chars);
    if (!read_hex(file, payload.data(), chars, static_cast<int32_t>(line))) return false;
    const char* data = payload.data();

    // Example ":0300300002337A1E": length 3, offset 0x0030, type 0 and data 02 33 7A sum to 0xE2,
    // and the low byte of its two's complement is 0x1E, the checksum found. Adding offset and
    // offset>>8 counts both offset bytes, because the 256 times the high byte vanishes from the
    // low byte.
    uint32_t sum = length + offset + (offset >> 8) + type;
    for (uint32_t i = 0; i < length; i++) sum += hex_pair(data + 2 * i);
    uint32_t expected = (0u - sum) & 0xff;
    uint32_t found = hex_pair(data + 2 * length);
    if (expected != found)
      return scan_error("%pB:%u: bad checksum in Intel Hex file (expected %u, found %u)", file, line, expected, found);

    switch (type) {
      case IHEX_DATA: {
        // With a linear base of 0x10000, from a linear record holding 0001, an offset of 0x1234
        // gives the address 0x11234.
        uint64_t address = linear_base + segment_base + offset;
        // A record that starts where the current section ends extends it, whatever its length. A
        // zero-length record anywhere else creates nothing and leaves the run open.
        if (building && building->vma + building->size == address) {
          building->size += length;
        } else if (length != 0) {
          char name[16];
          // Names follow the existing section count, so the first section is ".sec1". The name is
          // copied into the file's pool because this stack buffer goes away when the block ends.
          snprintf(name, sizeof name, ".sec%u", file->section_count + 1);
          size_t name_length = strlen(name) + 1;
          auto* pooled = static_cast<char*>(quib_pool_alloc(file, name_length));
          if (!pooled) return false;
          memcpy(pooled, name, name_length);
          quib_section* s = quib_section_create_with_flags(file, pooled, section_flags);
          if (!s) return false;
          s->vma = address;
          s->lma = address;
          s->size = length;
          s->filepos = record_position;
          building = s;
        }
        break;
      }
      case IHEX_END:
        // The end record's offset becomes the start address only when no start record set a
        // non-zero one. Scanning stops here, so bytes after the end record are never read.
        if (file->start_address == 0) file->start_address = offset;
        return true;
      case IHEX_SEGMENT:
        if (length != 2) return scan_error("%pB:%u: bad extended address record length in Intel Hex file", file, line);
        // A segment value of "1000" gives a base of 0x10000: the paragraph number times 16.
        segment_base = uint64_t{hex_quad(data)} << 4;
        building = nullptr;
        break;
      case IHEX_START_SEGMENT:
        if (length != 4) return scan_error("%pB:%u: bad extended start address length in Intel Hex file", file, line);
        // A segment start record holds CS, then IP: CS 0x1000 and IP 0x2345 add 0x12345 to the
        // start address.
        file->start_address += (uint64_t{hex_quad(data)} << 4) + hex_quad(data + 4);
        building = nullptr;
        break;
      case IHEX_LINEAR:
        if (length != 2)
          return scan_error("%pB:%u: bad extended linear address record length in Intel Hex file", file, line);
        // A linear value of "0001" gives a base of 0x10000, which supplies the upper 16 bits of
        // later addresses.
        linear_base = uint64_t{hex_quad(data)} << 16;
        building = nullptr;
        break;
      case IHEX_START_LINEAR:
        if (length != 2 && length != 4)
          return scan_error("%pB:%u: bad extended linear start address length in Intel Hex file", file, line);
        // A two-byte linear start record adds its value as the upper 16 bits; a four-byte one
        // replaces the start address with all 32 bits.
        if (length == 2)
          file->start_address += uint64_t{hex_quad(data)} << 16;
        else
          file->start_address = uint64_t{hex_quad(data)} << 16 | hex_quad(data + 4);
        building = nullptr;
        break;
      default:
        return scan_error("%pB:%u: unrecognized ihex type %u in Intel Hex file", file, line, type);
    }
  }
}

quib_data_list* list_of(quib* file) { return quib_format_data_as<quib_data_list>(file, QUIB_FLAVOUR_IHEX); }

// Records are written with upper-case hex digits.
constexpr char upper_digits[] = "0123456789ABCDEF";

char* put_hex_pair(char* p, uint32_t value) {
  *p++ = upper_digits[(value >> 4) & 0xf];
  *p++ = upper_digits[value & 0xf];
  return p;
}

// One record line with its checksum, written with one call.
bool ihex_emit_record(quib* file, uint32_t length, uint32_t offset, uint32_t type, const uint8_t* data) {
  // This is room for the longest record: the colon, eight header characters, 255 data bytes as 510
  // characters, two checksum characters, and CR LF, which makes 510 + 13.
  char line[255 * 2 + 13];
  char* p = line;
  *p++ = ':';
  p = put_hex_pair(p, length);
  // The offset goes out high byte first. put_hex_pair masks its value to the low byte, so passing
  // the whole offset writes only its low byte.
  p = put_hex_pair(p, offset >> 8);
  p = put_hex_pair(p, offset);
  p = put_hex_pair(p, type);
  uint32_t sum = length + offset + (offset >> 8) + type;
  for (uint32_t i = 0; i < length; i++) {
    p = put_hex_pair(p, data[i]);
    sum += data[i];
  }
  // The checksum is the low byte of the sum's two's complement, the same rule scan checks on
  // input.
  p = put_hex_pair(p, 0u - sum);
  *p++ = '\r';
  *p++ = '\n';
  uint64_t size = static_cast<uint64_t>(p - line);
  // The call succeeds only when every character of the line is written.
  return quib_io_write(line, size, file) == static_cast<int64_t>(size);
}

}  // namespace

quib_cleanup ihex_op_check_format(quib* file) {
  hex_table_init();
  // The first nine bytes are the colon plus the length, offset and type of the first record. A
  // shorter file is not Intel Hex, and a failed read keeps its own error.
  char start[9];
  if (quib_io_seek(file, 0, SEEK_SET) != 0) return nullptr;
  int64_t n = quib_io_read(start, sizeof start, file);
  if (n != static_cast<int64_t>(sizeof start)) {
    if (n >= 0) quib_set_error(QUIB_ERR_WRONG_FORMAT);
    return nullptr;
  }
  // start+7 holds the two type characters, so an unknown type rejects the file before the full
  // scan.
  if (start[0] != ':' || first_non_hex(start + 1, 8) != 8 || hex_pair(start + 7) > IHEX_START_LINEAR) {
    quib_set_error(QUIB_ERR_WRONG_FORMAT);
    return nullptr;
  }
  // The earlier format data is saved so that a failed scan can release the new list back to the
  // pool and leave the file as it was.
  void* previous = file->format_data;
  if (!ihex_op_set_format_object(file)) return nullptr;
  void* made = file->format_data;
  // The probe moved the read position, so the scan seeks back to the start first.
  if (quib_io_seek(file, 0, SEEK_SET) != 0 || !scan(file)) {
    quib_pool_release(file, made);
    file->format_data = previous;
    return nullptr;
  }
  return _quib_no_cleanup;
}

bool ihex_op_set_format_object(quib* file) {
  quib_data_list* list = _quib_data_list_new(file);
  if (!list) return false;
  file->format_data = list;
  return true;
}

bool ihex_read_section(quib* file, quib_section* section, void* buffer, uint64_t offset, uint64_t count) {
  // Bytes are decoded once, on the first read, and kept in the section's format_data; later reads
  // copy from them. An empty section gets a one-byte buffer, so the allocation is never zero
  // bytes.
  auto* bytes = static_cast<uint8_t*>(section->format_data);
  if (!bytes) {
    bytes = static_cast<uint8_t*>(quib_pool_alloc(file, section->size ? section->size : 1));
    if (!bytes) return false;
    // Decoding starts again at the section's first record, which scan stored as filepos.
    if (quib_io_seek(file, section->filepos, SEEK_SET) != 0) return false;
    uint64_t gathered = 0;
    std::vector<char> chars;
    while (gathered < section->size) {
      char c;
      int64_t n = quib_io_read(&c, 1, file);
      if (n < 0) return false;
      if (n == 0) break;
      if (c == '\r' || c == '\n') continue;
      // The scan saw a record here; another byte means the file changed since.
      quib_assert(c == ':');
      char header[header_chars];
      // A short read stops the loop; the check after the loop fails if fewer bytes than the
      // section's size were gathered.
      if (quib_io_read(header, header_chars, file) != header_chars) break;
      uint32_t length = hex_pair(header);
      // A section's run holds only data records, so any other type here is refused.
      if (hex_pair(header + 6) != IHEX_DATA)
        return _quib_fail(QUIB_ERR_BAD_VALUE, "%pB: internal error in ihex_read_section", file);
      chars.resize(size_t{length} * 2);
      if (quib_io_read(chars.data(), chars.size(), file) != static_cast<int64_t>(chars.size())) break;
      // Never more than the section holds, whatever the file says now.
      for (uint32_t i = 0; i < length && gathered < section->size; i++) bytes[gathered++] = hex_pair(&chars[2 * i]);
      // After the last byte the checksum is not read; scan has already checked it.
      if (gathered >= section->size) break;
      char checksum[2];
      if (quib_io_read(checksum, 2, file) != 2) break;
    }
    // Fewer bytes than scan counted means the file no longer matches what the scan saw.
    if (gathered < section->size)
      return _quib_fail(QUIB_ERR_BAD_VALUE, "%pB: bad section length in ihex_read_section", file);
    section->format_data = bytes;
  }
  if (count) memcpy(buffer, bytes + offset, count);
  return true;
}

bool ihex_op_set_arch_mach(quib* file, int32_t arch, uint32_t machine) {
  // Intel Hex records no machine; only a failure for a real one counts.
  return quib_arch_set_by_number(file, arch, machine) || arch == QUIB_ARCH_UNKNOWN;
}

bool ihex_op_write_section_contents(quib* file, quib_section* section, const void* data, uint64_t offset,
                                    uint64_t count) {
  // Empty writes, and sections that are not both allocated and loaded, add nothing. Every other
  // write is copied into a block and kept in address order for ihex_op_write_contents.
  if (count == 0 || !_quib_data_section_loads(section)) return true;
  quib_data_block* block = _quib_data_block_new(file);
  return block && _quib_data_list_add(file, list_of(file), block, section, data, offset, count);
}

// Addresses the format can carry: 32 bits, or 64 bits sign-extended from 32.
bool ihex_address_fits(uint64_t address) { return address <= 0xffffffffu || address >= 0xffffffff80000000u; }

bool ihex_out_of_range(quib* file, uint64_t address) {
  return _quib_fail(QUIB_ERR_BAD_VALUE, "%pB 64-bit address %#llx out of range for Intel Hex file", file, address);
}

bool ihex_op_write_contents(quib* file) {
  // The start address is checked before anything is written, so an output that fails on it gets no
  // records.
  if (!ihex_address_fits(file->start_address)) return ihex_out_of_range(file, file->start_address);
  // At most one of the two bases is non-zero at any time.
  uint32_t segment_base = 0;
  uint32_t linear_base = 0;
  for (const quib_data_block* block = list_of(file)->head; block; block = block->next) {
    if (!ihex_address_fits(block->address)) return ihex_out_of_range(file, block->address);
    // A block must end where it starts: below 4 GiB, or (sign-extended) below
    // the top of the address space, rather than wrap its tail to address 0.
    // The message names the first address past 4 GiB, or the start of a
    // sign-extended block that would wrap.
    bool low = block->address <= 0xffffffffu;
    // Example: a block at 0xfffffff0 has room for 0x10 bytes, so one of 0x20 bytes fails and names
    // 0x100000000. For a sign-extended block at 0xffffffff80000000, 0 - address leaves 0x80000000
    // bytes of room.
    uint64_t room = low ? 0x100000000u - block->address : 0 - block->address;
    if (block->size > room) return ihex_out_of_range(file, low ? 0x100000000u : block->address);
    // Only the low 32 bits go into records, so a sign-extended 0xffffffff80000000 is written as
    // 0x80000000.
    uint32_t address = static_cast<uint32_t>(block->address);
    const uint8_t* p = block->data;
    uint64_t left = block->size;
    while (left > 0) {
      uint32_t now = left < chunk_size ? static_cast<uint32_t>(left) : chunk_size;
      uint32_t base = segment_base + linear_base;
      // A new base record is needed only when the address falls outside the 64 KiB window that
      // starts at the current base.
      if (address < base || address - base > 0xffff) {
        // While no linear base is set, addresses up to 0xfffff use a segment record: 0x23456 sets
        // a segment base of 0x20000, written as segment 0x2000.
        if (linear_base == 0 && address <= 0xfffff) {
          segment_base = address & 0xf0000;
          const uint8_t record[2] = {static_cast<uint8_t>(segment_base >> 12), 0};
          if (!ihex_emit_record(file, 2, 0, IHEX_SEGMENT, record)) return false;
        } else {
          // Before a linear base is set, a non-zero segment base is cleared with a zero segment
          // record, so a reader that adds both bases sees only the linear one.
          if (segment_base != 0) {
            const uint8_t record[2] = {0, 0};
            if (!ihex_emit_record(file, 2, 0, IHEX_SEGMENT, record)) return false;
            segment_base = 0;
          }
          // An address of 0x12345678 sets a linear base of 0x12340000, written as the bytes 12 34.
          linear_base = address & 0xffff0000u;
          const uint8_t record[2] = {static_cast<uint8_t>(linear_base >> 24), static_cast<uint8_t>(linear_base >> 16)};
          if (!ihex_emit_record(file, 2, 0, IHEX_LINEAR, record)) return false;
        }
        base = segment_base + linear_base;
      }
      // This is the chunk's offset within the window. At offset 0xfff8 a 16-byte chunk is cut to 8
      // bytes, and the next pass sets a new base for the other 8.
      uint32_t offset = address - base;
      // No record crosses a 64 KiB boundary.
      if (offset + now > 0xffff) now = 0x10000 - offset;
      if (!ihex_emit_record(file, now, offset, IHEX_DATA, p)) return false;
      address += now;
      p += now;
      left -= now;
    }
  }
  uint64_t start = file->start_address;
  // A start address of 0 writes no start record, matching scan's treatment of 0 as unset.
  if (start != 0) {
    // A start address up to 0xfffff is written as a segment start record: 0x12345 becomes CS
    // 0x1000 and IP 0x2345, which scan adds back to 0x12345. Larger ones take a linear start
    // record with all 32 bits.
    if (start <= 0xfffff) {
      const uint8_t record[4] = {static_cast<uint8_t>((start >> 12) & 0xf0), 0, static_cast<uint8_t>(start >> 8),
                                 static_cast<uint8_t>(start)};
      if (!ihex_emit_record(file, 4, 0, IHEX_START_SEGMENT, record)) return false;
    } else {
      const uint8_t record[4] = {static_cast<uint8_t>(start >> 24), static_cast<uint8_t>(start >> 16),
                                 static_cast<uint8_t>(start >> 8), static_cast<uint8_t>(start)};
      if (!ihex_emit_record(file, 4, 0, IHEX_START_LINEAR, record)) return false;
    }
  }
  // The end record, with offset 0, comes last; scan stops reading at it.
  return ihex_emit_record(file, 0, 0, IHEX_END, nullptr);
}
